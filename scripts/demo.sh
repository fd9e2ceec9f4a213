#!/usr/bin/env bash
# Installs what is needed, builds, and runs the demonstration: a local relay and
# two clients on virtual sound cards, one speaking a synthesised sentence, the
# other playing it into out/demo/heard.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what the demonstration builds and runs (the test command installs the rest).
scripts/install-deps.sh
# Only the three programs it runs (no tests, benchmarks or fuzz targets, whatever
# this build directory was configured with before).
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPTT_SANITIZE= \
  -DPTT_BUILD_TESTS=OFF -DPTT_BUILD_BENCH=OFF -DPTT_BUILD_FUZZ=OFF
cmake --build build/release -j"$(nproc)" --target demo_programs
exec /usr/bin/python3 scripts/demo.py build/release out/demo
