#!/bin/sh
# Instructions per 20 ms frame of the Opus format's encoder and decoder on a spoken sentence: the
# count of 2N frames less that of N, divided by N. Also the bytes it puts on the wire.
#   bench/callgrind_opus.sh [BUILD_DIR [BITRATE LOSS COMPLEXITY]]   (default: build/bench 24 10 5)
# An x86-64 build is counted by callgrind; an arm64 build (scripts/cross-test.sh's build/arm64)
# by qemu-user, one log line per instruction executed, as bench/callgrind_dsp.sh counts.
set -eu
dir=${1:-build/bench}
rate=${2:-24} loss=${3:-10} complexity=${4:-5}
bin=$dir/bench/opus_count
[ -x "$bin" ] || bin=$dir/opus_count
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
espeak-ng -s 150 -w "$OUT/said.wav" "The quick brown fox jumps over the lazy dog, then it rests in the warm sun." 2>/dev/null
sox "$OUT/said.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$OUT/said.raw"

count_callgrind() {
  valgrind --tool=callgrind --callgrind-out-file="$OUT/cg.out" "$@" >/dev/null 2>&1
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$OUT/cg.out"
}
count_qemu() {
  rm -f "$OUT/log"
  mkfifo "$OUT/log"
  grep -c '^Trace' "$OUT/log" >"$OUT/n" &
  env -u QEMU_LD_PREFIX qemu-aarch64 -singlestep -d exec,nochain -D "$OUT/log" "$@" >/dev/null 2>&1
  wait
  cat "$OUT/n"
}
case $(file -L "$bin") in
  *aarch64*) arch=arm64 COUNT=count_qemu N=10 ;;
  *) arch=x86-64 COUNT=count_callgrind N=200 ;;
esac
count() { $COUNT "$bin" "$1" "$2" "$rate" "$loss" "$complexity" "$OUT/said.raw"; }
per_frame() { echo $((($(count "$1" $((2 * N))) - $(count "$1" $N)) / N)); }

case $arch in
  arm64) env -u QEMU_LD_PREFIX qemu-aarch64 "$bin" encode 500 "$rate" "$loss" "$complexity" "$OUT/said.raw" ;;
  *) "$bin" encode 500 "$rate" "$loss" "$complexity" "$OUT/said.raw" ;;
esac
printf '%s: instructions per frame, %s kbit/s, loss %s %%, complexity %s: encode %s, decode %s\n' \
  "$arch" "$rate" "$loss" "$complexity" "$(per_frame encode)" "$(per_frame decode)"
