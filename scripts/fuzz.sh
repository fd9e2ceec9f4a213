#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each for
# SECONDS (default 60) from its seed corpus and its kept regressions, as
# many at once as there are cores.
# A crash, leak, time-out or sanitizer report fails the script; the input that
# caused it is left in build/fuzz/run/TARGET/crashes/. Keep it as a regression
# case: copy it to fuzz/regressions/TARGET/, where the fuzz_replay_TARGET test
# of every build runs it again.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(receive opus settings phonebook console relay keyed)
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DPTT_BUILD_FUZZ=ON -DPTT_BUILD_TESTS=OFF \
  -DPTT_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
# One target per core at a time; each still runs its full SECONDS.
fuzz_one() {
  local t=$1 run=build/fuzz/run/$1
  mkdir -p "$run/corpus" "$run/crashes"
  # New inputs go to the first directory, which is not in the repository.
  if ! build/fuzz/fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=10 -max_len=4096 \
       -print_final_stats=1 -artifact_prefix="$run/crashes/" \
       "$run/corpus" "fuzz/corpus/$t" "fuzz/regressions/$t" 2>"$run/log"; then
    tail -n 60 "$run/log" >&2
    echo "fuzz: fuzz_$t failed; its input is in $run/crashes/:" \
         "copy it to fuzz/regressions/$t/ as a regression case" >&2
    return 1
  fi
  echo "fuzz_$t: $(grep -E '^stat::number_of_executed_units' "$run/log" | awk '{print $2}') runs," \
       "$(grep -oE 'cov: [0-9]+' "$run/log" | tail -n 1) edges"
}
failed=0
pids=()
for t in "${targets[@]}"; do
  fuzz_one "$t" &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$(nproc)" ]; then
    for p in "${pids[@]}"; do wait "$p" || failed=1; done
    pids=()
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit "$failed"
