#!/usr/bin/env bash
# Start-up cost of the command line as a whole process: `orvo-benchmark --help` and a command-line
# error (`orvo-benchmark foo`) against /bin/true, each started directly (no shell) by hyperfine
# over many runs; prints each mean and median and the ratios to /bin/true.
# The runs come in rounds that take the three commands in turn, and every round's times are pooled:
# on a machine that others share, a change of load then weighs on all three alike rather than on
# whichever ran while it lasted.
# Usage: bench/startup.sh [RUNS] [BINARY] [ROUNDS]
#   (default: 2000 runs of build/default/src/orvo-benchmark in 20 rounds)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
runs=${1:-2000}
binary=${2:-build/default/src/orvo-benchmark}
rounds=${3:-20}
[[ -x $binary ]] || { echo "startup.sh: no program at $binary; build the default preset first" >&2; exit 1; }
per_round=$(((runs + rounds - 1) / rounds))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# -N starts each command without a shell; -i accepts the error's exit status 1.
for ((round = 0; round < rounds; ++round)); do
  hyperfine -N -i --warmup 20 --runs "$per_round" --style none --export-json "$work/$round.json" \
    -n /bin/true /bin/true \
    -n "orvo-benchmark --help" "$binary --help" \
    -n "orvo-benchmark foo" "$binary foo" >/dev/null 2>&1
done

python3 - "$work"/*.json <<'PY'
import json, statistics, sys
times = {}
for path in sys.argv[1:]:
    for r in json.load(open(path))["results"]:
        times.setdefault(r["command"], []).extend(r["times"])
names = list(times)
base = times[names[0]]
base_mean, base_median, base_min = statistics.fmean(base), statistics.median(base), min(base)
# The fastest run is the one least disturbed by anything else the machine ran.
print(f"{'command':<24}{'mean ms':>9}{'median ms':>11}{'min ms':>8}"
      f"{'x true (mean)':>15}{'x true (median)':>17}{'x true (min)':>14}")
for name in names:
    values = times[name]
    mean, median, least = statistics.fmean(values), statistics.median(values), min(values)
    print(f"{name:<24}{mean * 1e3:>9.3f}{median * 1e3:>11.3f}{least * 1e3:>8.3f}"
          f"{mean / base_mean:>15.2f}{median / base_median:>17.2f}{least / base_min:>14.2f}")
print(f"runs per command: {len(times[names[0]])}, in {len(sys.argv) - 1} rounds")
PY
