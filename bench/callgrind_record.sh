#!/bin/sh
# Instructions per recorded 20 ms frame of the relay's recorder (hand-over, decode, encode,
# write) on a spoken sentence, per wire format: the count of 2N frames less that of N,
# divided by N; and the bytes a minute of speech takes.
#   bench/callgrind_record.sh [BUILD_DIR]   (default: build/bench)
set -eu
dir=${1:-build/bench}
bin=$dir/bench/record_count
[ -x "$bin" ] || bin=$dir/record_count
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
espeak-ng -s 150 -w "$OUT/said.wav" "The quick brown fox jumps over the lazy dog, then it rests in the warm sun." 2>/dev/null
sox "$OUT/said.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$OUT/said.raw"
N=300  # beyond the sentence (some 250 frames): its datagrams are made once either way
count() {
  valgrind --tool=callgrind --callgrind-out-file="$OUT/cg.out" "$bin" "$1" "$2" "$OUT/said.raw" >/dev/null 2>&1
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$OUT/cg.out"
}
for format in 21 26 28; do
  "$bin" $format 3000 "$OUT/said.raw"
  printf 'format %s: instructions per recorded frame %s\n' "$format" \
    $((($(count $format $((2 * N))) - $(count $format $N)) / N))
done
