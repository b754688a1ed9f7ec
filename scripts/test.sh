#!/usr/bin/env bash
# Runs every test: sets the machine up (as root on a fresh Debian 12), builds with the given CMake
# preset (default: "default"; "asan" adds AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# the whole suite through CTest. Under the default preset that includes what ships: the release
# (scripts/release.sh: the packages of both architectures, built first) with the tests that
# install it (label release), the arm64 binary's tests under qemu (label arm64) and the tests on a
# Slurm cluster of network namespaces (label slurm). Left out: the long soak (`ctest --preset
# default -L soak` runs it; the default run has a short one) and the package test, which installs
# and purges the Debian package on this machine and so runs only when asked: ORVO_PACKAGE_TEST=1
# (CI sets it). Without the Debian archive the arm64 build and the release cannot be made and their
# tests skip, unless ORVO_REQUIRE_ARM64=1 (CI) says they must not.
# Fails, too, when the tests left an iperf3 running or a Slurm cluster up.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
preset=${1:-default}
jobs=$(nproc)

groups=(run build test)
excluded=(soak package)
[[ ${ORVO_PACKAGE_TEST:-0} == 1 ]] && { groups+=(package); excluded=(soak); }
# The release, the arm64 binary, the shipped binaries' link and the runs on Slurm are the same
# whatever the preset: made and tested once, with the default one.
if [[ $preset == default ]]; then
  groups+=(cross release slurm)
else
  excluded+=(release arm64 static slurm)
fi
bash scripts/bootstrap.sh "${groups[@]}"
if [[ $preset == default ]]; then
  if [[ -f build/arm64/ready ]]; then
    bash scripts/release.sh
  else
    echo "test.sh: no arm64 sysroot (above), so no release: its tests will be skipped" >&2
  fi
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"

# Every program the tests start inherits this marker, and so does every iperf3 that those start,
# wherever it is reparented; an iperf3 that was running before the tests cannot carry it.
export ORVO_TEST_RUN="$$.$(date +%s%N)"
iperf3_left_behind() {
  local dir argv
  for dir in /proc/[0-9]*; do
    mapfile -d '' -t argv 2>/dev/null <"$dir/cmdline" || continue
    # The program itself (a fetched release's too, whose loader is started as iperf3's own
    # path), or a script named iperf3 under an interpreter (the tests' fakes).
    [[ ${argv[0]:-} == iperf3 || ${argv[0]:-} == */iperf3 || ${argv[1]:-} == */iperf3 ]] || continue
    grep -qzxF "ORVO_TEST_RUN=$ORVO_TEST_RUN" "$dir/environ" 2>/dev/null && echo "${dir#/proc/}"
  done
  return 0
}

status=0
ctest --preset "$preset" -j "$jobs" -LE "^($(IFS='|'; echo "${excluded[*]}"))\$" || status=$?
# A Slurm test program killed midway (its timeout) leaves its cluster up: taken down here, and
# that is a failure.
bash tests/slurm/slurm_cluster.sh reap "$ORVO_TEST_RUN" || status=1
# One killed along with its parent may take a moment to go.
for _ in $(seq 50); do
  left=$(iperf3_left_behind)
  [[ -z $left ]] && break
  sleep 0.1
done
if [[ -n $left ]]; then
  echo "test.sh: the tests left iperf3 running; killing it:" >&2
  ps -o pid,args -p "$(echo $left | tr ' ' ',')" >&2 || true
  kill -KILL $left 2>/dev/null || true
  status=1
fi
exit "$status"
