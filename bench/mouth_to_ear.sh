#!/usr/bin/env bash
# Mouth-to-ear delay and peak memory of two clients on the relay and virtual sound
# cards, at 16 kHz and at 48 kHz playback (or the RATES given), with the default
# device buffers (or BUFFER_MS on init.ini lines 1 and 2; 0: the default).
# Usage: bench/mouth_to_ear.sh [BUILD_DIR [BUFFER_MS [RATES...]]]
# (a build without sanitizers; default build/release, which scripts/demo.sh makes).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
buffer=${2:-0}
shift $(($# > 2 ? 2 : $#))
rates=("${@:-16000 48000}")
for rate in ${rates[@]}; do
  /usr/bin/python3 scripts/demo.py "$build" "out/delay-$rate-$buffer" --out-rate "$rate" \
    --buffer-ms "$buffer" | grep -E '^(mouth-to-ear|gaps|peak memory|similarity)'
done
