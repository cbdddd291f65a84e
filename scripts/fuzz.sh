#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang (ASan and UBSan) and runs each for
# SECONDS (default 60), or only the TARGETs named (address_tree, profile, ...):
#     scripts/fuzz.sh [SECONDS] [TARGET...]
# Each run starts from the committed seeds in fuzz/corpus/TARGET (kept regression inputs
# among them) and grows its own corpus in build-fuzz/corpus/TARGET. A crash, hang, leak or
# sanitizer report stops the run, leaves the input in build-fuzz/findings/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=60
if [[ ${1:-} =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi
command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is needed (scripts/deps.sh installs it)" >&2; exit 1; }
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake --preset fuzz "${launcher[@]}" >/dev/null
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  mapfile -t names < <(cd fuzz/corpus && ls)
fi
cmake --build --preset fuzz -j "${QP_JOBS:-$(nproc)}" --target "${names[@]/#/fuzz_}"
mkdir -p build-fuzz/findings
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

fuzz_one() {   # name: runs it, leaves build-fuzz/findings/NAME.failed when it finds something
  local work=build-fuzz/corpus/$1 log=build-fuzz/findings/$1.log
  mkdir -p "$work"
  build-fuzz/fuzz/fuzz_"$1" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/findings/"$1"- "$work" fuzz/corpus/"$1" >"$log" 2>&1 \
    || touch build-fuzz/findings/"$1".failed
}

# One target per core at a time: each still gets a whole core for its SECONDS.
slots=${QP_JOBS:-$(nproc)}
running=0
for name in "${names[@]}"; do
  rm -f build-fuzz/findings/"$name".failed
  if [ "$running" -ge "$slots" ]; then
    wait -n
    running=$((running - 1))
  fi
  echo "== fuzz_$name for ${seconds}s"
  fuzz_one "$name" &
  running=$((running + 1))
done
wait
failed=()
for name in "${names[@]}"; do
  log=build-fuzz/findings/$name.log
  if [ -e build-fuzz/findings/"$name".failed ]; then
    failed+=("$name")
    echo "== fuzz_$name found something:"
    tail -n 40 "$log"
  else
    echo "== fuzz_$name: $(grep -E '^stat::number_of_executed_units' "$log" || true)"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings in: ${failed[*]} (inputs in build-fuzz/findings/)" >&2
  exit 1
fi
