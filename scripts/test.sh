#!/usr/bin/env bash
# Builds Quillpost and runs every test, first plainly, then under ASan and UBSan, then each
# fuzz target for 30 seconds (with clang).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

# Each suite is a preset of CMakePresets.json (dev: build/, sanitizer: build-sanitize/); both
# turn our compiler warnings into errors.
run_suite() {   # preset
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
}

run_suite dev
scripts/package-check.sh
run_suite sanitizer
# A short run of each fuzz target from its seeds, so that a fault they know is caught when made.
if command -v clang++ >/dev/null; then
  scripts/fuzz.sh 30
else
  echo "test.sh: clang++ not found, fuzz runs skipped"
fi
