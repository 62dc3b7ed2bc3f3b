#!/usr/bin/env bash
# Builds a Go comparison peer offline from Debian's packaged Go sources.
#   bench/load/build-go-peer.sh [OUTPUT [SOURCE_DIR]]
#   (defaults: bench/load/goexporter/goexporter from bench/load/goexporter; the fetch
#   benchmark builds bench/fetch/gofetch the same way)
# Needs: apt-get install golang-go golang-github-prometheus-client-golang-dev
# GOPATH mode (GO111MODULE=off) with /usr/share/gocode as the library path never consults a
# module proxy; GOPROXY=off makes sure of it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/goexporter/goexporter}
src=$(cd "${2:-$here/goexporter}" && pwd)
name=$(basename "$src")
if ! command -v go >/dev/null; then
  echo "$0: go not found (apt-get install golang-go golang-github-prometheus-client-golang-dev)" >&2
  exit 1
fi
if [ ! -d /usr/share/gocode/src/github.com/prometheus/client_golang ]; then
  echo "$0: /usr/share/gocode lacks client_golang (apt-get install golang-github-prometheus-client-golang-dev)" >&2
  exit 1
fi
gopath=$(mktemp -d -t skyvane-gopeer.XXXXXX)
trap 'rm -rf "$gopath"' EXIT
# The package must sit under a GOPATH src tree; the Debian tree is read-only, so a throwaway
# first GOPATH entry holds a link to our source and /usr/share/gocode supplies the libraries.
mkdir -p "$gopath/src/skyvane.test"
ln -s "$src" "$gopath/src/skyvane.test/$name"
cd "$gopath/src/skyvane.test/$name"
env GO111MODULE=off GOPATH="$gopath:/usr/share/gocode" GOPROXY=off GOFLAGS= \
  CGO_ENABLED=0 \
  go build -o "$out" .
echo "$out"
