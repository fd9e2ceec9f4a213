#!/usr/bin/env bash
# Mouth-to-ear delay and peak memory of two clients on the relay and virtual sound
# cards, at 16 kHz and at 48 kHz playback. Usage: bench/mouth_to_ear.sh [BUILD_DIR]
# (a build without sanitizers; default build/release, which scripts/demo.sh makes).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
for rate in 16000 48000; do
  /usr/bin/python3 scripts/demo.py "$build" "out/delay-$rate" --out-rate "$rate" |
    grep -E '^(mouth-to-ear|peak memory|similarity)'
done
