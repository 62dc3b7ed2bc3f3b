#!/usr/bin/env bash
# Installs the dependencies, builds with the test observation host, and runs every test:
# unit and end-to-end tests on a normal build, then again under ASan+UBSan and TSan, then a
# short run of every fuzz target, then the arm64 and armhf cross builds with their unit tests, an
# end-to-end run under qemu-user, and the images of all three architectures with their manifest
# list (tests/e2e/test_images.py). SKYVANE_TEST_STAGES picks stages (default:
# "main asan tsan fuzz cross"); SKYVANE_CROSS_ARCHS the cross targets (default: "arm64 armhf").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
stages=${SKYVANE_TEST_STAGES:-main asan tsan fuzz cross}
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
    cross)
      for arch in ${SKYVANE_CROSS_ARCHS:-arm64 armhf}; do
        # The package and the tests' build: against the tests' observation host.
        SKYVANE_OBSERVATION_HOST=obs.skyvane.test SKYVANE_CMAKE_ARGS="-DSKYVANE_WERROR=ON ${SKYVANE_CMAKE_ARGS:-}" \
          scripts/cross-build.sh "$arch"
        cmake --build --preset "cross-$arch"
        ctest --preset "cross-$arch" "${ctest_args[@]}"
      done
      # The image of each architecture and their manifest list, checked and then removed. The
      # amd64 image takes the main stage's binary, configured again so that its version is this
      # commit's like the cross builds' (a no-op after the main stage, a build when it did not run).
      cmake --preset test -DSKYVANE_WERROR=ON "${cmake_args[@]}" >/dev/null
      cmake --build --preset test --target skyvane skyvane-check
      cross_binaries=()
      for arch in ${SKYVANE_CROSS_ARCHS:-arm64 armhf}; do
        cross_binaries+=("--cross-binary=$arch=build/cross-$arch/skyvane")
      done
      pytest-3 -q -p no:cacheprovider tests/e2e/test_images.py --skyvane=build/test/skyvane \
        --build-dir=build/test "${cross_binaries[@]}"
      ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
