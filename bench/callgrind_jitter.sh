#!/bin/sh
# Instructions per received frame and per mixer cycle of one talker with the
# adaptive jitter buffer off and on (init.ini line 2 field 5), by callgrind.
# Each figure is the count of 2N frames less that of N, divided by N.
#   bench/callgrind_jitter.sh [BUILD_DIR]      (default: build/bench)
set -eu
dir=${1:-build/bench}
bin=$dir/bench/jitter_count
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
N=500

count() {
  valgrind --tool=callgrind --callgrind-out-file="$OUT/cg.out" "$bin" "$1" "$2" >/dev/null 2>&1
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$OUT/cg.out"
}
per_frame() { echo $((($(count "$1" $((2 * N))) - $(count "$1" $N)) / N)); }

printf '%-28s %9s %9s %9s\n' "instructions per frame" off on added
for path in receive mix; do
  off=$(per_frame ${path}_off)
  on=$(per_frame ${path}_on)
  printf '%-28s %9s %9s %9s\n' "  $path" "$off" "$on" $((on - off))
done
