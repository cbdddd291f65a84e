#!/usr/bin/env bash
# Builds Quillpost and runs every test, first plainly, then under ASan and UBSan, then each
# fuzz target for 30 seconds (with clang).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

run_suite() {   # build-dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

run_suite build
scripts/package-check.sh
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DQP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
# A short run of each fuzz target from its seeds, so that a fault they know is caught when made.
if command -v clang++ >/dev/null; then
  scripts/fuzz.sh 30
else
  echo "test.sh: clang++ not found, fuzz runs skipped"
fi
