#!/usr/bin/env bash
# Installs the dependencies, builds SkyVane and runs it. Without SKYVANE_CONFIG it runs a demo
# against the bundled observation simulator (a local CONNECT proxy with a throwaway CA).
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what building and running need; scripts/test.sh installs the test tools.
scripts/install-deps.sh --demo
if [ -n "${SKYVANE_CONFIG:-}" ]; then
  # The real service's host is a build setting: SKYVANE_OBSERVATION_HOST=<host>.
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKYVANE_BUILD_TESTS=OFF \
    ${SKYVANE_OBSERVATION_HOST:+-DSKYVANE_OBSERVATION_HOST=$SKYVANE_OBSERVATION_HOST}
  cmake --build build
  exec build/skyvane -c "$SKYVANE_CONFIG" "$@"
fi
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKYVANE_BUILD_TESTS=OFF \
  -DSKYVANE_OBSERVATION_HOST=obs.skyvane.test
cmake --build build/demo
exec tools/demo.sh build/demo/skyvane "$@"
