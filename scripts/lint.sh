#!/usr/bin/env bash
# Mechanical checks: every tracked C++ file as clang-format would write it, the documentation
# check (scripts/check-docs.py), and clang-tidy's findings over src/ (checks in .clang-tidy;
# those under WarningsAsErrors fail the run).
# clang-tidy reads the compile database of a configured and built tree (generated headers),
# build/test by default: `cmake --preset test && cmake --build --preset test` first.
# Usage: scripts/lint.sh [build-dir]   SKYVANE_LINT_JOBS sets the clang-tidy processes (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
jobs=${SKYVANE_LINT_JOBS:-2}
status=0

echo "--- clang-format"
mapfile -t files < <(git ls-files -- '*.h' '*.cc')
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "clang-format: files above differ; run clang-format -i on them" >&2
  status=1
fi

echo "--- documentation"
# The folder link list of docs/architecture.md against CMake, the paths the documents name, and
# no commit ids, run dates or accounts of the work in them.
if ! /usr/bin/python3 scripts/check-docs.py; then
  echo "check-docs: fix the documents above" >&2
  status=1
fi

echo "--- clang-tidy"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "clang-tidy: no $build/compile_commands.json; configure and build that tree first" >&2
  exit 1
fi
# Only the project's sources under src/ (not tests/, tools/ or generated code); their headers
# are checked through them (HeaderFilterRegex).
# The compile database holds g++'s options: clang does not know some of g++'s warnings, which
# under -Werror (SKYVANE_WERROR) would fail every file.
if ! run-clang-tidy -quiet -p "$build" -j "$jobs" -extra-arg=-Wno-unknown-warning-option \
  "^$PWD/src/.*\.cc\$" >"$build/clang-tidy.log" 2>&1; then
  grep -E 'warning:|error:' "$build/clang-tidy.log" | sort -u >&2 || true
  echo "clang-tidy: findings above (whole output in $build/clang-tidy.log)" >&2
  status=1
fi
exit $status
