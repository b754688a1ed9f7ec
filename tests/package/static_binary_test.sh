#!/usr/bin/env bash
# Holds every built orvo-benchmark that ships to what one binary for every node must be: an ELF for
# its machine, a static PIE that names no shared object and no loader, with full RELRO and BIND_NOW.
# Usage: static_binary_test.sh MACHINE:BINARY...   (MACHINE as readelf names it, e.g. AArch64)
# A BINARY that is not built is left out; the arm64 one is required when ORVO_REQUIRE_ARM64=1.
# Exit status: 0 all checked hold, 1 one does not, 77 (skip) none of them is built.
set -uo pipefail

checked=0 failed=0 faults=0
fault() {
  echo "$1: $2" >&2
  failed=1
  faults=$((faults + 1))
}

for pair in "$@"; do
  machine=${pair%%:*} binary=${pair#*:}
  if [[ ! -f $binary ]]; then
    if [[ $machine == AArch64 && ${ORVO_REQUIRE_ARM64:-0} == 1 ]]; then
      fault "$binary" "not built (ORVO_REQUIRE_ARM64=1)"
    else
      echo "not built, left out: $binary"
    fi
    continue
  fi
  checked=$((checked + 1)) faults=0
  header=$(readelf -hW "$binary") || { fault "$binary" "readelf cannot read it"; continue; }
  dynamic=$(readelf -dW "$binary")
  segments=$(readelf -lW "$binary")
  got=$(sed -n 's/^ *Machine: *//p' <<<"$header")
  [[ $got == "$machine" ]] || fault "$binary" "machine \"$got\", not \"$machine\""
  # A position-independent executable is of type DYN: its addresses are randomised.
  grep -q '^ *Type: *DYN' <<<"$header" || fault "$binary" "not position-independent"
  needed=$(grep '(NEEDED)' <<<"$dynamic")
  [[ -z $needed ]] || fault "$binary" "needs shared objects: $(tr -s ' \n' ' ' <<<"$needed")"
  ! grep -q 'INTERP' <<<"$segments" || fault "$binary" "asks for a dynamic loader"
  grep -q 'GNU_RELRO' <<<"$segments" || fault "$binary" "no RELRO segment"
  grep -q '(FLAGS) *BIND_NOW' <<<"$dynamic" || fault "$binary" "not linked with BIND_NOW"
  grep -q '(FLAGS_1) *Flags:.*NOW.*PIE' <<<"$dynamic" || fault "$binary" "FLAGS_1 lacks NOW or PIE"
  [[ $faults -gt 0 ]] || echo "static PIE for $machine: $binary"
done

[[ $failed -eq 0 ]] || exit 1
if [[ $checked -eq 0 ]]; then
  echo "no binary built of: $*"
  exit 77
fi
