#!/usr/bin/env bash
# What a round of orvo-mesh costs beyond its tests, on a real Slurm cluster of network-namespace
# nodes on this machine (tests/slurm/slurm_cluster.sh; as root, after scripts/bootstrap.sh slurm
# and a build of the default preset).
#   bench/mesh_rounds.sh [DURATION [RUNS [NODES...]]]   (defaults: 1 s, 3 runs, 4 and 8 nodes)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
duration=${1:-1}
runs=${2:-3}
shift $(($# < 2 ? $# : 2))
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(4 8)
bench=build/default/bench/mesh_round_bench
[[ -x $bench ]] || { echo "mesh_rounds: build the default preset first ($bench)" >&2; exit 1; }

state=$(mktemp -d)
trap 'bash tests/slurm/slurm_cluster.sh down "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
status=0
largest=0
for n in "${sizes[@]}"; do ((n > largest)) && largest=$n; done
bash tests/slurm/slurm_cluster.sh up "$state" "$largest" >/dev/null
# shellcheck source=/dev/null
. "$state/env"
for n in "${sizes[@]}"; do
  salloc --quiet -N "$n" "$bench" "$duration" "$runs" || status=1
done
exit "$status"
