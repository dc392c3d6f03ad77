#!/usr/bin/env bash
# Fails when a program, library or object given holds an EVEX-encoded (AVX-512) instruction: in
# 64-bit code the byte 0x62, after any segment or address-size prefix, opens one. The emulated
# build's code must run on CPUs with AVX2 alone.
set -euo pipefail
evex='^ *[0-9a-f]+:\s+((26|2e|36|3e|64|65|67) )*62 '
status=0
for file in "$@"; do
  count=$(objdump -d --insn-width=16 "$file" | grep -cE "$evex" || true)
  if [ "$count" -ne 0 ]; then
    echo "$file: $count AVX-512 instructions, the first:"
    objdump -d --insn-width=16 "$file" | grep -E "$evex" | head -5 || true
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "$# files, no AVX-512 instruction"
exit "$status"
