#!/usr/bin/env bash
# Installs what is needed (with chromium for the status page's browser test),
# builds and runs every test: all tests under AddressSanitizer +
# UndefinedBehaviorSanitizer, then the end-to-end tests under ThreadSanitizer
# (the browser test, label browser, only in the first pass: the browser itself
# has no sanitizer); every fuzz target for 60 s; the unit tests of the
# arm64 and armhf cross builds under qemu-user; then the Debian package is
# checked. Last, the GPIO tests on Debian's own kernel in an emulated machine.
# At its end no process it started may still run.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each stage's start, with the minutes since this script began.
stage() { echo "== test.sh: $1 (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }
# Every process started from here on carries this mark in its environment.
export PTT_TEST_RUN="test-$$-$(date +%s%N)"
stage "packages"
scripts/install-deps.sh --tests
jobs=$(nproc)

stage "AddressSanitizer build and all tests"
cmake -S . -B build/asan -DPTT_SANITIZE=address -DPTT_BUILD_BENCH=OFF
cmake --build build/asan -j"$jobs"
(cd build/asan && ctest -j"$jobs" --output-on-failure --timeout 600)

stage "ThreadSanitizer build, process and end-to-end tests"
cmake -S . -B build/tsan -DPTT_SANITIZE=thread -DPTT_BUILD_BENCH=OFF
cmake --build build/tsan -j"$jobs" --target tests_process tests_e2e
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest -j"$jobs" --output-on-failure --timeout 600 -L 'e2e|process')

# The fuzz targets, 60 s each from their seeds (clang, build/fuzz); a crash
# fails here and leaves its input to keep in fuzz/regressions/.
stage "fuzz targets"
scripts/fuzz.sh 60

# The boards: arm64 and armhf cross builds, unit tests under qemu-user.
stage "arm64 and armhf"
scripts/cross-test.sh

# The Debian package: built, installed, run as the service would, removed.
stage "Debian package"
scripts/package-check.sh

# The GPIO keying path on a real kernel: Debian's kernels under
# qemu-system-x86_64 and qemu-system-aarch64 with a simulated GPIO chip.
stage "GPIO on Debian's kernels"
scripts/gpio-kernel-test.sh amd64 arm64

stage "processes left behind"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
if ! left=$($sudo scripts/left-behind.py "$PTT_TEST_RUN"); then
  echo "test.sh: processes started by the tests still run:" >&2
  echo "$left" >&2
  exit 1
fi
stage "all passed"
