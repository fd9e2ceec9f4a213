#!/usr/bin/env bash
# Fails when compiled code contains a fused multiply-add instruction.
#
#   scripts/check-no-fma.sh FILE...     (objects, archives or executables)
#
# The filters and scales must give the same samples on every board, and a
# fused multiply-add rounds once where a multiply then an add rounds twice.
# Each file is disassembled with the objdump of its own architecture (taken
# from its ELF header; OBJDUMP overrides) and every fused instruction is
# printed with the object and function it is in.
#   x86-64  FMA3/FMA4: vfmadd*, vfmsub*, vfnmadd*, vfnmsub* (also *addsub/*subadd)
#   arm64   fmadd, fmsub, fnmadd, fnmsub, fmla, fmls (vector), the SVE forms
#           fmad, fmsb, fnmad, fnmsb, fnmla, fnmls, and the widening fmlal, fmlsl
#   armhf   vfma, vfms, vfnma, vfnms (VFPv4, NEON), vfmal, vfmsl. Not vmla, vmls,
#           vnmla, vnmls: those round the product before adding (chained).
# Exit status: 0 none found, 1 some found, 2 a file could not be examined.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 FILE..." >&2
  exit 2
fi

# The architecture of an ELF file as readelf names it, the first member's for an archive.
machine_of() {
  LC_ALL=C readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p' | head -n 1
}

# Which objdump and which mnemonics (an extended regular expression) for a machine.
select_arch() {
  case "$1" in
    *X86-64*)  arch=x86-64; tool=objdump
               fused='^vfn?m(add|sub)' ;;
    *AArch64*) arch=arm64;  tool=aarch64-linux-gnu-objdump
               fused='^(fn?madd|fn?msub|fn?mla|fn?mls|fn?mad|fn?msb|fml[as]l2?|bfml[as]l[bt]?)$' ;;
    ARM)       arch=armhf;  tool=arm-linux-gnueabihf-objdump
               fused='^vfn?m[as]' ;;
    *)         return 1 ;;
  esac
  tool=${OBJDUMP:-$tool}
}

# Prints "object: <function>: instruction" for every fused instruction and
# "count N" last.
scan() {
  LC_ALL=C "$tool" -d -C --no-show-raw-insn "$1" | awk -v fused="$fused" '
    /^[^ \t].*:[ \t]+file format/ { object = $1; sub(/:$/, "", object); next }
    /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ /, "", fn); sub(/:$/, "", fn); next }
    /^ *[0-9a-f]+:\t/ {
      insn = $0; sub(/^ *[0-9a-f]+:\t/, "", insn); sub(/^\{[a-z0-9]+\} /, "", insn)
      mnemonic = insn; sub(/[ \t].*/, "", mnemonic)
      if (mnemonic ~ fused) { gsub(/\t/, " ", insn); print object ": " fn ": " insn; n++ }
    }
    END { print "count " n + 0 }'
}

status=0
for file in "$@"; do
  machine=$(machine_of "$file")
  if ! select_arch "$machine"; then
    echo "check-no-fma: $file: not an x86-64, arm64 or armhf ELF file (${machine:-unreadable})"
    status=2; continue
  fi
  if ! command -v "$tool" > /dev/null; then
    echo "check-no-fma: $file: $tool not found"
    status=2; continue
  fi
  if ! report=$(scan "$file"); then
    echo "check-no-fma: $file: $tool failed"
    status=2; continue
  fi
  count=${report##*count }
  printf '%s\n' "$report" | sed '$d' | sed 's/^/check-no-fma: /'
  if [ "$count" -eq 0 ]; then
    echo "check-no-fma: $file ($arch): no fused multiply-add"
  else
    echo "check-no-fma: $file ($arch): $count fused multiply-add instructions"
    [ $status -eq 2 ] || status=1
  fi
done
exit $status
