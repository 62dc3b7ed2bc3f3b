#!/usr/bin/env bash
# Builds the image of every architecture (scripts/build-image.sh) and a manifest list naming
# them, one entry per platform (linux/amd64, linux/arm64/v8, linux/arm/v7: each taken from its
# image's configuration), then checks the list with scripts/check-image-arch.sh.
#
# Usage: scripts/build-images.sh [--binary ARCH=PATH]... [--name NAME:TAG] [--archs "A B ..."]
#   --binary ARCH=PATH  the binary of Debian architecture ARCH. Without one it is built: this
#                       machine's in build/image (scripts/build-image.sh), a foreign one with
#                       scripts/cross-build.sh ARCH; building needs SKYVANE_OBSERVATION_HOST, so
#                       that every binary of the list talks to the same service.
#   --name NAME:TAG     the list (default skyvane:<version>); the images are NAME:TAG-<arch>.
#                       A list or image already of that name is replaced.
#   --archs "A B ..."   the architectures (default "amd64 arm64 armhf").
# Environment: as for scripts/build-image.sh (SKYVANE_IMAGE_CACHE, SOURCE_DATE_EPOCH).
# Publish with `podman manifest push --all --format oci NAME:TAG docker://<registry>/<name>:<tag>`.
# The last lines printed are one `image: <arch> <name> <bytes of files>` per architecture, then
# `list: <name>`.
set -euo pipefail
cd "$(dirname "$0")/.."

die() { echo "build-images: $*" >&2; exit 1; }
# Storage names an image without a registry localhost/<name>: lists and checks use that name.
qualify() { case "$1" in */*) echo "$1" ;; *) echo "localhost/$1" ;; esac; }

archs="amd64 arm64 armhf"
name=""
declare -A binary=()
while [ $# -gt 0 ]; do
  case "$1" in
    --binary)
      spec=${2:?--binary needs ARCH=PATH}
      [[ "$spec" == ?*=?* ]] || die "--binary takes ARCH=PATH, not $spec"
      binary[${spec%%=*}]=${spec#*=}
      shift 2 ;;
    --name) name=${2:?--name needs a value}; shift 2 ;;
    --archs) archs=${2:?--archs needs a value}; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument $1 (see --help)" ;;
  esac
done
for tool in podman buildah; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh)"
done
[ "$(id -u)" -eq 0 ] || die "run as root: the images go to root's storage, where the list is made"
host_arch=$(dpkg --print-architecture)
read -ra arch_list <<<"$archs"
[ ${#arch_list[@]} -gt 0 ] || die "no architecture to build"
for arch in "${!binary[@]}"; do
  [[ " ${arch_list[*]} " == *" $arch "* ]] || die "--binary for $arch, which is not built"
done

# --- the images ----------------------------------------------------------------------------
declare -A image=() size=()
for arch in "${arch_list[@]}"; do
  bin=${binary[$arch]:-}
  if [ -z "$bin" ]; then
    [ -n "${SKYVANE_OBSERVATION_HOST:-}" ] ||
      die "no --binary for $arch: building one needs SKYVANE_OBSERVATION_HOST=<host>"
    if [ "$arch" != "$host_arch" ]; then
      scripts/cross-build.sh "$arch" >&2 || die "scripts/cross-build.sh $arch failed"
      bin=build/cross-$arch/skyvane
    fi
  fi
  args=(--arch "$arch" ${bin:+--binary "$bin"})
  if [ -n "$name" ]; then args+=(--tag "$name-$arch"); else args+=(--arch-tag); fi
  # A built binary already holds its host: build-image.sh would only say it ignores the setting.
  out=$(if [ -n "$bin" ]; then unset SKYVANE_OBSERVATION_HOST; fi
        scripts/build-image.sh "${args[@]}") || die "scripts/build-image.sh ${args[*]} failed"
  image[$arch]=$(sed -n 's/^image: //p' <<<"$out")
  size[$arch]=$(sed -n 's/^size: //p' <<<"$out")
  [ -n "${image[$arch]}" ] || die "scripts/build-image.sh named no image for $arch"
  image[$arch]=$(qualify "${image[$arch]}")
  echo "build-images: $arch: ${image[$arch]}, ${size[$arch]} bytes of files" >&2
done

# One list holds one build: every image carries the version of the first.
version=""
for arch in "${arch_list[@]}"; do
  v=$(podman image inspect --format '{{index .Labels "org.opencontainers.image.version"}}' \
      "${image[$arch]}") || die "no image ${image[$arch]}"
  [ -n "$version" ] || { version=$v; first=$arch; }
  [ "$v" = "$version" ] ||
    die "the $arch binary is version $v, the $first one $version: build them from one commit"
done
if [ -z "$name" ]; then
  first_image=${image[${arch_list[0]}]}
  name=${first_image%-"${arch_list[0]}"}
fi
name=$(qualify "$name")

# --- the list ------------------------------------------------------------------------------
if podman manifest exists "$name" 2>/dev/null; then
  podman manifest rm "$name" >/dev/null
elif podman image exists "$name" 2>/dev/null; then
  # An image of that name (a single-architecture build) keeps its other names.
  podman untag "$name" "$name"
fi
podman manifest create "$name" >/dev/null || die "podman manifest create $name failed"
for arch in "${arch_list[@]}"; do
  podman manifest add "$name" "containers-storage:${image[$arch]}" >/dev/null ||
    die "podman manifest add $name ${image[$arch]} failed"
done
scripts/check-image-arch.sh "$name" >&2 || die "the list $name does not check (above)"

for arch in "${arch_list[@]}"; do
  echo "image: $arch ${image[$arch]} ${size[$arch]}"
done
echo "list: $name"
