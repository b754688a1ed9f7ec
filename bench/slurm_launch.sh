#!/usr/bin/env bash
# What Slurm's own launch of steps costs on the tests' cluster of network-namespace nodes
# (tests/slurm/slurm_cluster.sh; as root, after scripts/bootstrap.sh slurm): the floor under a
# round of orvo-mesh. Brings up the largest cluster asked for (and prints how long that took),
# then in an allocation of each size N, RUNS times each:
#   one step     srun -N N -n N true: one step of a task on every node
#   multi-prog   the same step through srun --multi-prog (a configuration line for all tasks)
#   N steps      N steps of one task each, one on every node (-w nodeI --overlap), all at once,
#                as a round's client steps are started
# and prints each one's median, least and most seconds, from srun's start to its end.
#   bench/slurm_launch.sh [RUNS [NODES...]]   (defaults: 5 runs, 4 16 64 nodes)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
runs=${1:-5}
shift $(($# < 1 ? $# : 1))
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(4 16 64)
largest=0
for n in "${sizes[@]}"; do ((n > largest)) && largest=$n; done

state=$(mktemp -d)
trap 'bash tests/slurm/slurm_cluster.sh down "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
started=$EPOCHREALTIME
bash tests/slurm/slurm_cluster.sh up "$state" "$largest" >/dev/null
echo "up of $largest nodes: $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s"
# shellcheck source=/dev/null
. "$state/env"

# Runs inside the allocation: $1 nodes, $2 runs, $3 the multi-prog configuration file.
# shellcheck disable=SC2016 # the inner shell's variables
measure='
n=$1 runs=$2 conf=$3
# Prints "median least most" of the seconds on standard input, one a line.
summary() { sort -g | awk "{ t[NR] = \$1 } END { printf \"median %.3f s  least %.3f s  most %.3f s\n\", t[int((NR + 1) / 2)], t[1], t[NR] }"; }
elapsed() { awk -v a="$1" -v b="$EPOCHREALTIME" "BEGIN { printf \"%.4f\n\", b - a }"; }
steps() {
  local i pids=()
  for i in $(seq "$n"); do srun -N1 -n1 -w "node$i" --overlap true & pids+=($!); done
  for i in "${pids[@]}"; do wait "$i"; done
}
for form in "one step" "multi-prog" "$n steps"; do
  for _ in $(seq "$runs"); do
    t=$EPOCHREALTIME
    case $form in
      "one step") srun -N "$n" -n "$n" true ;;
      multi-prog) srun -N "$n" -n "$n" --multi-prog "$conf" ;;
      *) steps ;;
    esac
    elapsed "$t"
  done | summary | sed "s/^/$n nodes, $form: /"
done
'
for n in "${sizes[@]}"; do
  conf=$state/multi-prog-$n.conf
  echo "0-$((n - 1)) true" >"$conf"
  salloc --quiet -N "$n" bash -c "$measure" measure "$n" "$runs" "$conf"
done
