#!/bin/sh
# Builds every libFuzzer target (fuzz/<folder>/*_fuzz.cc) with clang, ASan and UBSan (-O1), and runs
# each for N seconds (first argument, default 10). Exit status is non-zero if a target finds a
# crash or fails to build.
set -eu
seconds=${1:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SKYVANE_FUZZ_BUILD_DIR:-$root/build/fuzz-smoke}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DSKYVANE_BUILD_FUZZ=ON -DSKYVANE_SANITIZE=address,undefined \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -O1" -DSKYVANE_BUILD_TESTS=OFF >/dev/null

targets=""
for src in "$root"/fuzz/*/*_fuzz.cc; do
  targets="$targets $(basename "$src" .cc)"
done
# shellcheck disable=SC2086
cmake --build "$build" --target $targets

status=0
for t in $targets; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  # Seeds of a target's own, when it has them: fuzz/<folder>/<name>_corpus.
  seeds=$(find "$root/fuzz" -type d -name "${t%_fuzz}_corpus" | head -n 1)
  # The configuration decoders take whole files: their seeds are texts of up to a MiB that once
  # made them build hundreds of times their size, which their targets' own heap bound and
  # the process limit below catch.
  max_len=65536
  rss=2048
  case $t in config_*) max_len=1048576 rss=1024 ;; esac
  echo "== $t (${seconds}s)"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/fuzz/$t" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb="$rss" \
      -artifact_prefix="$build/$t-" "$corpus" "$root/packaging" ${seeds:+"$seeds"}; then
    echo "!! $t failed" >&2
    status=1
  fi
done
exit $status
