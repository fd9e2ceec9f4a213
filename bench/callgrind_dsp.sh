#!/bin/sh
# Instructions per 20 ms block of the capture path (48 kHz stereo -> 8 kHz
# mu-law) and of an 8 kHz receive frame, for each filter kernel a build can
# run, beside filter_run per sample and the plain multiply-add loop; of the
# playback mixer (one cycle and its device block at 16, 44.1 and 48 kHz, with
# one and ten talkers; the device block alone, mono and stereo); and the
# instructions of sealing and opening one 164-byte voice datagram of a keyed
# channel (keyed_count, beside dsp_count).
#   bench/callgrind_dsp.sh [BUILD_DIR...]      (default: build/bench)
# x86-64 builds are counted by callgrind, arm64 and armhf builds by qemu-user
# one instruction per translation block (-singlestep) with every block's
# execution logged. Each figure is the count of 2N blocks less that of N,
# divided by N: start-up and the first blocks' scale steps cancel out.
set -eu
[ $# -gt 0 ] || set -- build/bench
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

# Instructions of one whole dsp_count run: count BIN PATH BLOCKS KERNEL.
count_callgrind() {
  valgrind --tool=callgrind --callgrind-out-file="$OUT/cg.out" "$@" >/dev/null 2>&1 || return 1
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$OUT/cg.out"
}
count_qemu() {
  status=0
  rm -f "$OUT/log"
  mkfifo "$OUT/log"
  grep -c '^Trace' "$OUT/log" >"$OUT/n" &
  env -u QEMU_LD_PREFIX "$QEMU" -singlestep -d exec,nochain -D "$OUT/log" "$@" >/dev/null 2>&1 || status=1
  wait
  [ "$status" = 0 ] || return 1
  cat "$OUT/n"
}

# Per block: BIN PATH KERNEL; n/a when the kernel cannot run here.
per_block() {
  one=$($COUNT "$1" "$2" "$BLOCKS" "$3") || { echo n/a; return; }
  two=$($COUNT "$1" "$2" $((2 * BLOCKS)) "$3") || { echo n/a; return; }
  echo $(((two - one) / BLOCKS))
}

line() { printf '%-32s %9s %9s\n' "$1" "$2" "$3"; }
# Rows of the playback paths NAME_RATE_A and NAME_RATE_B: NAME A B.
rate_rows() {
  for rate in 16000 48000; do
    line "    $rate Hz" "$(per_block "$bin" "$1_${rate}_$2" scalar)" "$(per_block "$bin" "$1_${rate}_$3" scalar)"
  done
  for kernel in $kernels; do
    line "    44100 Hz $kernel" "$(per_block "$bin" "$1_44100_$2" "$kernel")" \
         "$(per_block "$bin" "$1_44100_$3" "$kernel")"
  done
}
line "instructions per 20 ms block" capture receive
for dir in "$@"; do
  bin=$dir/bench/dsp_count
  [ -x "$bin" ] || bin=$dir/dsp_count
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
  case $(LC_ALL=C readelf -h "$bin" | sed -n 's/^ *Machine: *//p') in
    *X86-64*)  arch=x86-64; COUNT=count_callgrind; BLOCKS=50; kernels="scalar sse2 avx2" ;;
    *AArch64*) arch=arm64; COUNT=count_qemu; QEMU=qemu-aarch64; BLOCKS=10; kernels="scalar neon" ;;
    ARM)       arch=armhf; COUNT=count_qemu; QEMU=qemu-arm; BLOCKS=10; kernels="scalar neon" ;;
    *)         echo "callgrind_dsp: $bin: unknown architecture" >&2; exit 2 ;;
  esac
  echo "$dir ($arch${type:+ $type})"
  line "  filter_run" "$(per_block "$bin" capture_run scalar)" "$(per_block "$bin" receive_run scalar)"
  for kernel in $kernels; do
    line "  filter_block $kernel" "$(per_block "$bin" capture_block "$kernel")" \
         "$(per_block "$bin" receive_block "$kernel")"
  done
  line "  plain loop" "$(per_block "$bin" capture_plain scalar)" "$(per_block "$bin" receive_plain scalar)"
  # Loss concealment: what it adds to a mixer cycle whose frame arrived, and a loss.
  line "  mixer cycle, concealment off" - "$(per_block "$bin" mix_plain scalar)"
  line "  mixer cycle, concealment on" - "$(per_block "$bin" mix_conceal scalar)"
  line "  keep + first concealed frame" - "$(per_block "$bin" conceal_first scalar)"
  line "  keep + three concealed frames" - "$(per_block "$bin" conceal_three scalar)"
  # The playback mixer: a cycle with its stereo device block, then the device
  # block alone. Only the 44.1 kHz conversion filters, so only it varies by kernel.
  line "  mixer cycle + stereo block" "1 talker" "10"
  rate_rows mixer 1 10
  line "  device block alone" mono stereo
  rate_rows device 1 2
  # Keyed channels: seal + open of one 164-byte voice datagram.
  keyed=$(dirname "$bin")/keyed_count
  [ -x "$keyed" ] && line "  keyed seal+open 164 B" "$(per_block "$keyed" encrypt x)" \
      "$(per_block "$keyed" authenticate x)" && line "    (columns: encrypt, authenticate)" "" ""
done
