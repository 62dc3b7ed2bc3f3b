#!/usr/bin/env bash
# Checks, without running a container, that an image (or every image a manifest list names) is
# wholly of its declared architecture: each ELF file of its root is built for that machine, and
# its /usr/bin/skyvane prints its version under qemu-user with the image's root as library root
# (a foreign image cannot run under podman here: no binfmt_misc).
#
# Usage: scripts/check-image-arch.sh IMAGE|MANIFEST-LIST
# Prints one "ok <image> <arch> <ELF files>" line per image; exits 1 at the first mismatch.
set -euo pipefail

die() { echo "check-image-arch: $*" >&2; exit 1; }

name=${1:?usage: $0 IMAGE|MANIFEST-LIST}
for tool in podman readelf; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh)"
done

# OCI architecture (and variant) -> readelf's machine name, the emulator, ELF class.
expect() {
  case "$1" in
    amd64) echo "X86-64 - ELF64" ;;
    arm64) echo "AArch64 qemu-aarch64-static ELF64" ;;
    arm) echo "ARM qemu-arm-static ELF32" ;;
    *) die "no rule for architecture $1" ;;
  esac
}

# Every mount is undone, also when a check fails.
mounted=()
unmount_all() {
  local image
  for image in "${mounted[@]}"; do
    podman image unmount "$image" >/dev/null 2>&1 || true
  done
}
trap unmount_all EXIT

check_image() {
  local image=$1 want_arch=${2:-} arch machine emulator class mnt count=0 f m c
  arch=$(podman image inspect --format '{{.Architecture}}' "$image") || die "no image $image"
  if [ -n "$want_arch" ] && [ "$arch" != "$want_arch" ]; then
    die "$image: the manifest says $want_arch, the image's configuration $arch"
  fi
  read -r machine emulator class <<<"$(expect "$arch")"
  mnt=$(podman image mount "$image") || die "cannot mount $image (needs root)"
  mounted+=("$image")
  while IFS= read -r -d '' f; do
    head -c 4 "$f" | grep -q $'^\x7fELF' || continue
    m=$(readelf -h "$f" | sed -n 's/^ *Machine: *//p')
    c=$(readelf -h "$f" | sed -n 's/^ *Class: *//p')
    # readelf names amd64 "Advanced Micro Devices X86-64": the machine's own word is matched.
    [ "${m##* }" = "$machine" ] && [ "$c" = "$class" ] ||
      die "$image ($arch): ${f#"$mnt"} is $c $m, not $class $machine"
    count=$((count + 1))
  done < <(find "$mnt" -type f -print0)
  [ -f "$mnt/usr/bin/skyvane" ] || die "$image has no /usr/bin/skyvane"
  if [ "$emulator" = "-" ]; then
    "$mnt/usr/bin/skyvane" -v >/dev/null || die "$image: skyvane -v failed"
  else
    command -v "$emulator" >/dev/null || die "$emulator is not installed (qemu-user-static)"
    "$emulator" -L "$mnt" "$mnt/usr/bin/skyvane" -v >/dev/null ||
      die "$image: skyvane -v failed under $emulator"
  fi
  echo "ok $image $arch $count"
}

if podman manifest exists "$name" 2>/dev/null; then
  # Every entry by digest, with the platform the list claims for it.
  while read -r digest arch; do
    check_image "$digest" "$arch"
  done < <(podman manifest inspect "$name" |
           python3 -c 'import json, sys
for m in json.load(sys.stdin)["manifests"]:
    print(m["digest"], m["platform"]["architecture"])')
else
  check_image "$name"
fi
