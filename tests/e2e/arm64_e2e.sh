#!/usr/bin/env bash
# Runs some of this machine's end-to-end tests against the arm64 build: the test program drives
# the arm64 orvo-benchmark through qemu-aarch64-static (ORVO_TEST_TOOL), with Debian 12's arm64
# iperf3, itself under qemu, first on PATH. Nothing is registered with the kernel (no binfmt):
# qemu is named on every command line.
# Usage: arm64_e2e.sh E2E_TESTS ARM64_BINARY ARM64_IPERF3_DIR GTEST_FILTER
# Exit status: the test program's; 77 (skip) when a piece is missing, which ORVO_REQUIRE_ARM64=1
# makes a failure instead.
set -euo pipefail
tests=$1 binary=$2 iperf3_dir=$3 filter=$4

missing() {
  if [[ ${ORVO_REQUIRE_ARM64:-0} == 1 ]]; then
    echo "arm64: $* (ORVO_REQUIRE_ARM64=1 requires it)" >&2
    exit 1
  fi
  echo "arm64: skipped: $*"
  exit 77
}

qemu=$(command -v qemu-aarch64-static) ||
  missing "no qemu-aarch64-static (scripts/bootstrap.sh cross installs it)"
[[ -x $binary ]] ||
  missing "no arm64 build at $binary (cmake --preset release-arm64 &&" \
    "cmake --build --preset release-arm64)"
machine=$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')
if [[ $machine != AArch64 ]]; then
  echo "arm64: $binary is for \"$machine\", not AArch64" >&2
  exit 1
fi
if [[ ! -x $iperf3_dir/iperf3 ]]; then
  why=$(cat "$iperf3_dir/../unavailable" 2>/dev/null || true)
  missing "no arm64 iperf3 in $iperf3_dir (scripts/bootstrap.sh cross fetches it)${why:+: $why}"
fi

# A filter that matches nothing would pass without testing anything.
selected=$("$tests" --gtest_list_tests --gtest_filter="$filter" | grep -c '^  ' || true)
if [[ $selected -eq 0 ]]; then
  echo "arm64: no test matches $filter" >&2
  exit 1
fi

export ORVO_TEST_TOOL="$qemu $binary"
export PATH="$iperf3_dir:$PATH"
exec "$tests" --gtest_filter="$filter"
