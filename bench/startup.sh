#!/usr/bin/env bash
# Start-up cost of the command line as a whole process: `orvo-benchmark --help` and a command-line
# error (`orvo-benchmark foo`) against /bin/true, each started directly (no shell) by hyperfine
# over many runs; prints each mean and median and the ratios to /bin/true.
# Usage: bench/startup.sh [RUNS] [BINARY]   (default: 2000 runs of build/default/src/orvo-benchmark)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
runs=${1:-2000}
binary=${2:-build/default/src/orvo-benchmark}
[[ -x $binary ]] || { echo "startup.sh: no program at $binary; build the default preset first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# -N starts each command without a shell; -i accepts the error's exit status 1.
hyperfine -N -i --warmup 200 --runs "$runs" --style none --export-json "$work/times.json" \
  -n /bin/true /bin/true \
  -n "orvo-benchmark --help" "$binary --help" \
  -n "orvo-benchmark foo" "$binary foo" >/dev/null 2>&1

python3 - "$work/times.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]
print(f"{'command':<24}{'mean ms':>9}{'median ms':>11}{'x true (mean)':>15}{'x true (median)':>17}")
for r in results:
    print(f"{r['command']:<24}{r['mean'] * 1e3:>9.3f}{r['median'] * 1e3:>11.3f}"
          f"{r['mean'] / base['mean']:>15.2f}{r['median'] / base['median']:>17.2f}")
print(f"runs per command: {len(base['times'])}")
PY
