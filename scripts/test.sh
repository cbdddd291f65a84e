#!/usr/bin/env bash
# Builds Quillpost and runs every test, first plainly, then under ASan and UBSan, then each
# fuzz target for 30 seconds (with clang).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

# Each step's time, for seeing where the test command spends it.
times=()
timed() {   # name command...
  local start=$SECONDS
  "${@:2}"
  times+=("$1 $((SECONDS - start)) s")
}

# Each suite is a preset of CMakePresets.json (dev: build/, sanitizer: build-sanitize/); both
# turn our compiler warnings into errors.
run_suite() {   # preset
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
}

timed "plain suite" run_suite dev
timed "package check" scripts/package-check.sh
timed "sanitizer suite" run_suite sanitizer
# A short run of each fuzz target from its seeds, so that a fault they know is caught when made.
if command -v clang++ >/dev/null; then
  timed "fuzz runs" scripts/fuzz.sh 30
else
  echo "test.sh: clang++ not found, fuzz runs skipped"
fi
printf -v summary '%s, ' "${times[@]}"
echo "test.sh: all passed in ${SECONDS} s (${summary%, })"
