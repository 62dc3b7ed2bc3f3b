#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test, benchmark and run.
# With --demo only what building SkyVane and running its demo need (scripts/run.sh): the
# compiler, CMake, the libraries it links, Python and OpenSSL for the bundled simulator.
# nginx (HTTP/2 front end) and squid (forward proxy, with its basic_ncsa_auth helper) are test
# fixtures: the tests run their own instances on loopback ports with their own configuration.
# The cross compilers build for arm64 and armhf (scripts/cross-build.sh), whose tests run under
# qemu-user (no binfmt_misc registration is needed: the tests name the emulator).
set -euo pipefail
demo=0
case "${1:-}" in
  --demo) demo=1 ;;
  "") ;;
  *) echo "usage: scripts/install-deps.sh [--demo]" >&2; exit 2 ;;
esac
packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libssl-dev libcurl4-openssl-dev zlib1g-dev
  rapidjson-dev libyaml-cpp-dev libexpat1-dev libtomlplusplus-dev
  libprotobuf-dev protobuf-compiler libsystemd-dev libfmt-dev
  python3 openssl ca-certificates libcrypt-dev
)
[ "$demo" -eq 1 ] || packages+=(
  libgtest-dev libgmock-dev libbenchmark-dev prometheus-cpp-dev
  clang libclang-rt-14-dev clang-format clang-tidy
  python3 python3-pytest curl openssl ca-certificates prometheus iproute2 util-linux
  dpkg-dev groff-base systemd lintian devscripts shellcheck mandoc
  nginx squid debootstrap systemd-container
  crossbuild-essential-arm64 crossbuild-essential-armhf qemu-user-static debian-archive-keyring
  buildah podman runc uidmap fuse-overlayfs slirp4netns python3-yaml
  # The benchmarks' peers and load tools (bench/load, bench/fetch): the Go peers build offline
  # from Debian's Go sources.
  wrk nghttp2-client golang-go golang-github-prometheus-client-golang-dev
)
if [ "$demo" -eq 0 ]; then
  # kubectl renders the Kubernetes manifests; Debian's kubernetes-client is the fallback where
  # the machine has none of its own.
  command -v kubectl >/dev/null || packages+=(kubernetes-client)
  # Node.js for the schema check of the manifests, where the machine has none of its own.
  command -v npm >/dev/null || packages+=(nodejs npm)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ "$demo" -eq 0 ] || exit 0
# The schema check of the Kubernetes manifests: npm packages pinned by the lock file, in the
# project's own folder.
validator=$(dirname "$0")/../tools/k8s-validate
lock_sum=$(sha256sum "$validator/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$validator/node_modules/.skyvane-lock" 2>/dev/null)" != "$lock_sum" ]; then
  (cd "$validator" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" >"$validator/node_modules/.skyvane-lock"
fi
