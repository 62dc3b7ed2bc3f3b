#!/usr/bin/env bash
# Installs the dependencies, builds with the test observation host, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${SKYVANE_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSKYVANE_OBSERVATION_HOST=obs.skyvane.test ${SKYVANE_CMAKE_ARGS:-}
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j2 ${SKYVANE_CTEST_ARGS:-}
