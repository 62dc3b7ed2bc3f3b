#!/usr/bin/env bash
# Cross-builds the release for ARCH (arm64 or armhf) with Debian 12's cross compilers against a
# sysroot of that architecture's Debian 12 packages (made or reused by scripts/cross-sysroot.sh),
# and packages it with CPack. The last two lines printed are
#   deb: <path of the .deb>
#   sysroot: <path of the sysroot>
# Like every build, SKYVANE_OBSERVATION_HOST=<host> sets the observation service's host (the
# presets' default is the tests' host). SKYVANE_CMAKE_ARGS adds configure arguments (split at
# blanks), for example a compiler launcher. Build folder: build/cross-ARCH (preset cross-ARCH).
set -euo pipefail
cd "$(dirname "$0")/.."

die() { echo "cross-build: $*" >&2; exit 1; }

arch=${1:-}
case "$arch" in
  arm64) triplet=aarch64-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  *) die "usage: $0 arm64|armhf" ;;
esac
command -v "$triplet-g++-12" >/dev/null ||
  die "$triplet-g++-12 is not installed (crossbuild-essential-$arch, scripts/install-deps.sh)"
read -ra cmake_args <<<"${SKYVANE_CMAKE_ARGS:-}"

sysroot=$(scripts/cross-sysroot.sh "$arch")
preset=cross-$arch
build=build/$preset

cmake --preset "$preset" -DSKYVANE_SYSROOT="$sysroot" \
  ${SKYVANE_OBSERVATION_HOST:+-DSKYVANE_OBSERVATION_HOST=$SKYVANE_OBSERVATION_HOST} "${cmake_args[@]}"
# The package needs the two binaries and the compressed documents only, not the tests.
cmake --build --preset "$preset" --target skyvane skyvane-check skyvane_compressed_docs

out=$build/package
rm -rf "$out"
mkdir -p "$out"
cpack -G DEB -B "$out" --config "$build/CPackConfig.cmake" >"$build/cpack.log" 2>&1 ||
  { cat "$build/cpack.log" >&2; die "cpack failed"; }
debs=("$out"/*_"$arch".deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  die "cpack made no single *_$arch.deb in $out"
fi
echo "deb: $(realpath "${debs[0]}")"
echo "sysroot: $sysroot"
