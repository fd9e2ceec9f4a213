#!/bin/sh
# Instructions of one 20 ms capture block and of one 8 kHz receive frame, each
# beside its plain multiply-add loop, counted by callgrind (repeatable where
# wall-clock times are not).
#   bench/callgrind_dsp.sh [path/to/bench_dsp] [blocks]
set -eu
BENCH=${1:-build-dsp-bench/bench/bench_dsp}
BLOCKS=${2:-200}
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

# Instructions per block collected inside one function and what it calls.
count() {
  valgrind --tool=callgrind --callgrind-out-file="$OUT/$1.out" \
      --collect-atstart=no --toggle-collect="*::$1(*" "$BENCH" --blocks "$BLOCKS" >/dev/null 2>&1
  total=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$OUT/$1.out")
  echo $((total / BLOCKS))
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

capture=$(count CaptureBlock)
capture_block=$(count CaptureBlockBatched)
capture_plain=$(count PlainCaptureLoop)
receive=$(count ReceiveFrame)
receive_block=$(count ReceiveFrameBatched)
receive_plain=$(count PlainReceiveLoop)

line() { printf '%-52s %8s  %s\n' "$1" "$2" "$3"; }
line "one 20 ms block" "instr." "path/plain"
line "capture 48 kHz stereo -> 8 kHz mu-law, filter_run" "$capture" "$(ratio "$capture" "$capture_plain")"
line "capture 48 kHz stereo -> 8 kHz mu-law, filter_block" "$capture_block" "$(ratio "$capture_block" "$capture_plain")"
line "capture plain loop, 320 + 160 outputs x 64" "$capture_plain" ""
line "receive 160 samples doubled, filter_run" "$receive" "$(ratio "$receive" "$receive_plain")"
line "receive 160 samples doubled, filter_block" "$receive_block" "$(ratio "$receive_block" "$receive_plain")"
line "receive plain loop, 320 outputs x 64" "$receive_plain" ""
