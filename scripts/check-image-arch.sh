#!/usr/bin/env bash
# Checks, without running a container, that an image (or every image a manifest list names) is
# wholly of its declared platform: each ELF file of its root is built for that machine (and, for
# arm/v7, for the hard-float ABI), and its /usr/bin/skyvane prints its version with the image's
# root as its only library root: under qemu-user (`-L <root>`) for a foreign image (no container
# can run one here: no binfmt_misc), in a chroot for this machine's.
#
# For a list, each entry's platform must also be the one its image's configuration declares, and
# no platform may appear twice: a list must never point an architecture at another's binary.
#
# Usage: scripts/check-image-arch.sh IMAGE|MANIFEST-LIST   (as root: images are mounted)
# Prints one "ok <image> <os/arch[/variant]> <ELF files> <version>" line per image (a list's
# entry as "<digest> (<its image's first name>)"); exits 1 at the first mismatch with a line
# saying what is wrong.
set -euo pipefail

die() { echo "check-image-arch: $*" >&2; exit 1; }

name=${1:?usage: $0 IMAGE|MANIFEST-LIST}
for tool in podman buildah readelf python3; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh)"
done
[ "$(id -u)" -eq 0 ] || die "run as root: images are mounted to read their files"
host_machine=$(uname -m)

# Platform -> readelf's machine word, ELF class, the machine (uname -m) that runs it natively, its
# emulator elsewhere, and a word readelf's Flags line must hold ("-": none). The platforms
# scripts/build-images.sh makes.
expect() {
  case "$1" in
    linux/amd64) echo "X86-64 ELF64 x86_64 qemu-x86_64-static -" ;;
    linux/arm64|linux/arm64/v8) echo "AArch64 ELF64 aarch64 qemu-aarch64-static -" ;;
    linux/arm/v7) echo "ARM ELF32 armv7l qemu-arm-static hard-float" ;;
    *) die "no rule for platform $1 (linux/amd64, linux/arm64/v8 and linux/arm/v7 are built)" ;;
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

# The ELF files under a root, NUL-separated, its /usr/bin/skyvane first (so that a wrong binary
# is what the message names). One process reads every file's first bytes: tzdata alone has
# 1,800 files, and two processes each made a check take seconds more.
elf_files() {
  python3 - "$1" <<'EOF'
import os, sys
root = sys.argv[1]
first = os.path.join(root, "usr/bin/skyvane")
found = []
for top, dirs, files in os.walk(root):
    for name in files:
        path = os.path.join(top, name)
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            if f.read(4) == b"\x7fELF":
                found.append(path)
found.sort(key=lambda p: (p != first, p))
sys.stdout.write("".join(p + "\0" for p in found))
EOF
}

# check_image IMAGE [PLATFORM-THE-LIST-CLAIMS [WHAT-THE-LIST-CALLS-IT]]
check_image() {
  local image=$1 listed=${2:-} shown=${3:-$1} id platform machine class native emulator flag mnt
  local count=0 f head m c version rule
  id=$(podman image inspect --format '{{.ID}}' "$image" 2>/dev/null) ||
    die "no image $shown in this machine's storage"
  # A list's entry is shown by its digest and the image's first name.
  if [ -n "$listed" ]; then
    shown+=" ($(podman image inspect --format '{{range .RepoTags}}{{.}} {{end}}' "$id" |
                awk '{ print ($1 == "" ? "no name" : $1) }'))"
  fi
  platform=$(buildah inspect --type image \
    --format '{{.OCIv1.OS}}/{{.OCIv1.Architecture}}{{if .OCIv1.Variant}}/{{.OCIv1.Variant}}{{end}}' \
    "$id") || die "cannot read the configuration of $shown"
  if [ -n "$listed" ] && [ "$listed" != "$platform" ]; then
    die "$name lists $shown as $listed, but that image's configuration says $platform"
  fi
  rule=$(expect "$platform") || exit 1
  read -r machine class native emulator flag <<<"$rule"
  mnt=$(podman image mount "$id") || die "cannot mount $shown"
  mounted+=("$id")
  [ -f "$mnt/usr/bin/skyvane" ] || die "$shown has no /usr/bin/skyvane"
  while IFS= read -r -d '' f; do
    head=$(readelf -h "$f") || die "$shown: readelf cannot read ${f#"$mnt"}"
    m=$(sed -n 's/^ *Machine: *//p' <<<"$head")
    c=$(sed -n 's/^ *Class: *//p' <<<"$head")
    # readelf names amd64 "Advanced Micro Devices X86-64": the machine's own word is matched.
    [ "${m##* }" = "$machine" ] && [ "$c" = "$class" ] ||
      die "$shown is $platform, but its ${f#"$mnt"} is $c $m, not $class $machine"
    if [ "$flag" != - ] && ! grep -q "^ *Flags:.*$flag" <<<"$head"; then
      die "$shown is $platform, but its ${f#"$mnt"} is not built for the $flag ABI"
    fi
    count=$((count + 1))
  done < <(elf_files "$mnt")
  if [ "$native" = "$host_machine" ]; then
    # The image's own loader and libraries, not this machine's.
    version=$(chroot "$mnt" /usr/bin/skyvane -v) || die "$shown: skyvane -v failed in its root"
  else
    command -v "$emulator" >/dev/null || die "$emulator is not installed (qemu-user-static)"
    version=$("$emulator" -L "$mnt" "$mnt/usr/bin/skyvane" -v) ||
      die "$shown: skyvane -v failed under $emulator -L <its root>"
  fi
  [ -n "$version" ] || die "$shown: skyvane -v printed nothing"
  echo "ok $shown $platform $count $version"
}

if podman manifest exists "$name" 2>/dev/null; then
  # Every entry by digest, with the platform the list claims for it.
  entries=$(podman manifest inspect "$name" | python3 -c 'import json, sys
for m in json.load(sys.stdin).get("manifests") or []:
    p = m.get("platform") or {}
    print(m["digest"], "/".join(x for x in (p.get("os", ""), p.get("architecture", ""), p.get("variant", "")) if x))') ||
    die "cannot read the manifest list $name"
  [ -n "$entries" ] || die "the manifest list $name names no image"
  dups=$(awk '{ print $2 }' <<<"$entries" | sort | uniq -d)
  [ -z "$dups" ] || die "$name lists more than one image for $(echo "$dups" | tr '\n' ' ')"
  while read -r digest platform; do
    # An entry is its image's manifest digest; storage finds the image by it.
    check_image "$name@$digest" "$platform" "$digest"
  done <<<"$entries"
else
  check_image "$name"
fi
