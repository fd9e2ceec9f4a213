#!/usr/bin/env bash
# Installs what is needed, builds, and runs the demonstration: a local relay and
# two clients on virtual sound cards, one speaking a synthesised sentence, the
# other playing it into out/demo/heard.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what the demonstration builds and runs (the test command installs the rest):
# first the compiler and the libraries; the demonstration's own tools (Python,
# numpy, espeak-ng, sox) then install while the programs build. Through sudo
# only when it asks for no password, which would be lost in the build's output.
scripts/install-deps.sh --build
mkdir -p build
tools=""
if [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; then
  scripts/install-deps.sh > build/install-deps.log 2>&1 &
  tools=$!
  # A failed build still waits for the install, which holds apt's lock.
  trap 'wait "$tools" 2>/dev/null || true' EXIT
else
  scripts/install-deps.sh
fi
# Only the three programs it runs (no tests, benchmarks or fuzz targets, whatever
# this build directory was configured with before).
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPTT_SANITIZE= \
  -DPTT_BUILD_TESTS=OFF -DPTT_BUILD_BENCH=OFF -DPTT_BUILD_FUZZ=OFF
cmake --build build/release -j"$(nproc)" --target demo_programs
if [ -n "$tools" ]; then
  wait "$tools" || { cat build/install-deps.log >&2; exit 1; }
fi
exec /usr/bin/python3 scripts/demo.py build/release out/demo
