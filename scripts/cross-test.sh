#!/usr/bin/env bash
# Cross-builds the client, the relay, the sound plugin and the unit tests for
# the boards and runs the unit tests under qemu-user, the fused multiply-add
# check among them.
#   scripts/cross-test.sh [arm64|armhf]...     (both when none is named)
# Build directories: build/arm64, build/armhf.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# The emulator must take the multiarch loader and libraries under /.
unset QEMU_LD_PREFIX
[ $# -gt 0 ] || set -- arm64 armhf

for arch in "$@"; do
  # armhf builds without precompiled headers: a file that leans on them for an
  # include it does not name fails here.
  no_pch=OFF
  [ "$arch" = armhf ] && no_pch=ON
  cmake -S . -B "build/$arch" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$arch.cmake" \
        -DPTT_BUILD_BENCH=OFF -DCMAKE_DISABLE_PRECOMPILE_HEADERS=$no_pch
  cmake --build "build/$arch" -j"$jobs" --target tests_unit
  # The SlotRelease tests judge the jitter buffer against packets sent on a
  # real-time schedule (frames up to 10 ms late), and the capture-thread format
  # tests compare every block against a capture that never overran its
  # 640-frame buffer; under qemu-user the emulated threads cannot keep that
  # schedule on a loaded two-core machine, so the verdict would be on the
  # emulator. What they test runs natively in every other build and has no
  # architecture-dependent part (the filters' bit-exactness is tested here).
  (cd "build/$arch" && ctest -L unit -E '^SlotRelease[./]|CaptureThreadFormatTest' -j"$jobs" \
     --output-on-failure --timeout 600)
done
