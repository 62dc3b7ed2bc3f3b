#!/usr/bin/env bash
# Installs the dependencies, builds with the test observation host, and runs every test:
# unit and end-to-end tests on a normal build, then again under ASan+UBSan and TSan, then a
# short run of every fuzz target. SKYVANE_TEST_STAGES picks stages (default: "main asan tsan fuzz").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
stages=${SKYVANE_TEST_STAGES:-main asan tsan fuzz}
fuzz_seconds=${SKYVANE_FUZZ_SECONDS:-10}
# Extra arguments, split at blanks.
read -ra cmake_args <<<"${SKYVANE_CMAKE_ARGS:-}"
read -ra ctest_args <<<"${SKYVANE_CTEST_ARGS:-}"

for stage in $stages; do
  echo "=== stage: $stage"
  case "$stage" in
    main)
      cmake --preset test -DSKYVANE_WERROR=ON "${cmake_args[@]}"
      cmake --build --preset test
      # Format and lint (clang-tidy reads this build's compile database).
      scripts/lint.sh build/test
      ctest --preset test "${ctest_args[@]}"
      # One minute of scrapes under load with a reload every second.
      /usr/bin/python3 bench/soak.py --skyvane build/test/skyvane --seconds "${SKYVANE_SOAK_SECONDS:-60}" \
        --stations 100 --warmup 10 --max-failed-ratio 0.001 --workdir "$(mktemp -d)"
      ;;
    asan|tsan)
      cmake --preset "$stage" -DSKYVANE_WERROR=ON
      cmake --build --preset "$stage"
      ctest --preset "$stage" "${ctest_args[@]}"
      ;;
    fuzz)
      if [ -x fuzz/run-smoke.sh ]; then
        fuzz/run-smoke.sh "$fuzz_seconds"
      fi
      ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
