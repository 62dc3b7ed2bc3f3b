#!/usr/bin/env bash
# Prints the path of a Debian 12 sysroot for ARCH (arm64 or armhf): the -dev packages SkyVane
# builds against and everything they depend on, for that architecture, unpacked with
# `dpkg-deb -x` (no maintainer scripts run, none are needed to compile, link or run under
# qemu-user with `-L <sysroot>`).
#
# A private apt (its own lists, status and archive folders, APT::Architecture=ARCH) resolves the
# closure and downloads it, so this machine's dpkg never learns a foreign architecture: some of
# these -dev packages (libyaml-cpp-dev) are not Multi-Arch: same and could not sit beside the
# amd64 ones anyway. It reads the Debian archives this machine's apt already uses (or
# SKYVANE_DEBIAN_MIRROR). The root is kept under SKYVANE_SYSROOT_CACHE (default
# /var/cache/skyvane-cross, or ~/.cache/skyvane-cross when that is not writable), one folder per
# architecture and package list, and reused; roots for other lists of that architecture are
# removed. Downloaded packages stay too, so a changed list downloads only what is new.
set -euo pipefail

die() { echo "cross-sysroot: $*" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/private-apt.sh
. "$here/private-apt.sh"

arch=${1:-}
case "$arch" in
  arm64) triplet=aarch64-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  *) die "usage: $0 arm64|armhf" ;;
esac

# What the build links (cmake/Dependencies.cmake) and the unit tests (GoogleTest), for ARCH.
packages=(
  libc6-dev libstdc++-12-dev
  libboost1.81-dev libssl-dev libcurl4-openssl-dev zlib1g-dev rapidjson-dev libyaml-cpp-dev
  libexpat1-dev libtomlplusplus-dev libprotobuf-dev libsystemd-dev libfmt-dev libcrypt-dev
  libgtest-dev libgmock-dev
)

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -r "$keyring" ] || die "$keyring is missing (package debian-archive-keyring)"
command -v apt-get >/dev/null || die "apt-get is not installed"
command -v dpkg-deb >/dev/null || die "dpkg-deb is not installed"

# The Debian archives of this machine's apt, one line per archive and suite. apt must have read
# them once (`apt-get update`) for their Origin to be known.
sources() {
  if [ -n "${SKYVANE_DEBIAN_MIRROR:-}" ]; then
    printf '%s %s main\n' "$SKYVANE_DEBIAN_MIRROR" bookworm "$SKYVANE_DEBIAN_MIRROR" bookworm-updates
    return
  fi
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Origin: Debian' \
      'Created-By: Packages' |
    awk '{ k = $1 " " $2; if (!((k, $3) in seen)) { seen[k, $3] = 1; c[k] = c[k] " " $3 } }
         END { for (k in c) print k c[k] }' | sort
}
src=$(sources)
[ -n "$src" ] || die "no Debian archive in this machine's apt lists (run apt-get update) and no SKYVANE_DEBIAN_MIRROR"

cache=${SKYVANE_SYSROOT_CACHE:-}
if [ -z "$cache" ]; then
  cache=/var/cache/skyvane-cross
  if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
    cache=${XDG_CACHE_HOME:-$HOME/.cache}/skyvane-cross
  fi
fi
mkdir -p "$cache"
# A changed recipe (this script) or list makes a new root.
key=$( { printf '%s\n' "$arch" "$src" "${packages[@]}"; cat "$0" "$here/private-apt.sh"; } |
      sha256sum | cut -c1-16)
root="$cache/sysroot-$arch-$key"
apt_dir="$cache/apt-$arch"

exec 9>"$cache/lock-$arch"
flock -w 1200 9 || die "another build of the $arch sysroot holds $cache/lock-$arch"

if [ ! -e "$root.done" ]; then
  start=$(date +%s)
  rm -rf "$root"
  mkdir -p "$apt_dir"/{lists/partial,archives/partial,etc/sources.list.d,etc/preferences.d}
  awk -v a="$arch" -v k="$keyring" '{ printf "deb [arch=%s signed-by=%s] %s %s", a, k, $1, $2
                                      for (i = 3; i <= NF; i++) printf " %s", $i; print "" }' \
    <<<"$src" >"$apt_dir/etc/sources.list"
  # Nothing is installed as far as this apt knows, so it downloads the whole closure.
  : >"$apt_dir/status"
  private_apt_conf "$arch" "$apt_dir" 'APT::Install-Recommends "false";' \
    'APT::Get::List-Cleanup "true";' "Dir::Cache::Archives \"$apt_dir/archives\";"
  log="$cache/apt-$arch.log"
  if ! apt-get -q update >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    die "apt-get update for $arch failed"
  fi
  if ! apt-get -q -y --download-only install "${packages[@]}" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    die "downloading the $arch packages failed"
  fi
  # The closure's files, named as apt stores them (an epoch's colon written %3a).
  if ! apt-get -q -s install "${packages[@]}" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    die "the $arch packages cannot be resolved"
  fi
  mapfile -t debs < <(sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*\[\([a-z0-9]*\)\]).*/\1_\2_\3.deb/p' "$log" |
                      sed 's/:/%3a/')
  [ ${#debs[@]} -gt 0 ] || die "apt resolved no $arch packages"
  for deb in "${debs[@]}"; do
    [ -f "$apt_dir/archives/$deb" ] || die "$deb was not downloaded"
  done

  work=$(mktemp -d "$cache/build-$arch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  for deb in "${debs[@]}"; do
    dpkg-deb -x "$apt_dir/archives/$deb" "$work/root" || die "cannot unpack $deb"
  done
  # Links to absolute paths (usr/lib/<triplet>/libz.so -> /lib/<triplet>/libz.so.1) would point
  # into this machine's own root: make them relative to the sysroot.
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$work/root$target")" "$link"
  done < <(find "$work/root" -type l -lname '/*' -print0)
  [ -e "$work/root/usr/lib/$triplet/libc.so" ] || die "the $arch root has no libc.so"
  # Some CMake package files name absolute paths of the installed system (expat's library under
  # /lib, RapidJSON's /usr/include): make them paths in the sysroot CMake is given.
  cmake_dirs=()
  for d in "usr/lib/$triplet/cmake" usr/lib/cmake usr/share/cmake; do
    [ -d "$work/root/$d" ] && cmake_dirs+=("$work/root/$d")
  done
  find "${cmake_dirs[@]}" -name '*.cmake' -type f -print0 |
    xargs -0 -r sed -i -e 's|"/lib/|"${CMAKE_SYSROOT}/lib/|g' \
                       -e 's|"/usr/include"|"${CMAKE_SYSROOT}/usr/include"|g'

  # protobuf_generate runs this machine's protoc; the code it writes must match the headers.
  protoc_version=$(dpkg-query -W -f='${Version}' protobuf-compiler 2>/dev/null || true)
  lib_deb=$(printf '%s\n' "${debs[@]}" | grep '^libprotobuf-dev_' || true)
  lib_version=$(dpkg-deb -f "$apt_dir/archives/$lib_deb" Version)
  [ "$protoc_version" = "$lib_version" ] ||
    die "protobuf-compiler here is '$protoc_version' but the $arch libprotobuf-dev is '$lib_version': upgrade this machine (apt-get upgrade)"

  # dpkg-shlibdeps finds no package owning these libraries (this machine's dpkg knows none of
  # them) and then reads the symbols and shlibs files of the "package build tree" holding them:
  # the first parent with a DEBIAN folder. So the root carries every package's files there.
  mkdir -p "$work/root/DEBIAN"
  : >"$work/root/DEBIAN/symbols"
  : >"$work/root/DEBIAN/shlibs"
  for deb in "${debs[@]}"; do
    members=$(dpkg-deb --ctrl-tarfile "$apt_dir/archives/$deb" | tar -t)
    for f in symbols shlibs; do
      if grep -qx "\./$f" <<<"$members"; then
        dpkg-deb --info "$apt_dir/archives/$deb" "$f" >>"$work/root/DEBIAN/$f"
      fi
    done
  done
  printf '%s\n' "${debs[@]}" >"$work/root/DEBIAN/packages"
  mv "$work/root" "$root"
  printf '%s\n' "${packages[@]}" >"$root.done"
  echo "cross-sysroot: built $root in $(( $(date +%s) - start )) s (${#debs[@]} packages)" >&2
  for old in "$cache"/sysroot-"$arch"-*; do
    case "$old" in "$root"|"$root.done") ;; *) rm -rf "$old" ;; esac
  done
fi
echo "$root"
