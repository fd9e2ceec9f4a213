#!/usr/bin/env bash
# One case of the fused multiply-add check on a probe object:
#   check_no_fma_test.sh CHECK EXPECTED_STATUS OBJECT [MNEMONIC]
# The check must end with EXPECTED_STATUS; when it reports fused instructions
# it must name the probe's sum of products. MNEMONIC, when given, must appear in
# the object's disassembly, so that a pass means the check saw that instruction
# and let it be.
set -uo pipefail
check=$1 expected=$2 object=$3 mnemonic=${4:-}

output=$("$check" "$object")
status=$?
printf '%s\n' "$output"
if [ "$status" -ne "$expected" ]; then
  echo "FAIL: exit status $status, expected $expected"
  exit 1
fi
if [ "$expected" -eq 1 ] && ! grep -q '<probe_mac(' <<< "$output"; then
  echo "FAIL: no fused instruction reported in probe_mac"
  exit 1
fi
if [ -n "$mnemonic" ] && ! "${OBJDUMP:-objdump}" -d "$object" | grep -q "[[:space:]]$mnemonic"; then
  echo "FAIL: $mnemonic not in the disassembly"
  exit 1
fi
echo "ok"
