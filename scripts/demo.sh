#!/usr/bin/env bash
# Installs what is needed, builds, and runs the demonstration: a local relay and
# two clients on virtual sound cards, one speaking a synthesised sentence, the
# other playing it into out/demo/heard.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPTT_BUILD_TESTS=OFF -DPTT_BUILD_BENCH=OFF
cmake --build build/release -j"$(nproc)"
exec /usr/bin/python3 scripts/demo.py build/release out/demo
