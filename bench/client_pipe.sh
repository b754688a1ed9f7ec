#!/usr/bin/env bash
# A whole client run whose (fake) iperf3 writes a large report through the real pipe, against the
# pipe's own rate for the same bytes (`cat FILE | wc -c`): prints the median of several runs of each,
# their ratio, and the client run's peak resident memory.
# Usage: bench/client_pipe.sh [MEGABYTES] [STREAMS] [RUNS]   (after building the default preset)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
megabytes=${1:-256}
streams=${2:-1}
runs=${3:-5}
build=build/default
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/make_report" "$megabytes" "$streams" >"$work/report.json"
bytes=$(stat -c %s "$work/report.json")
cat "$work/report.json" >/dev/null  # into the page cache, for both runs alike

# MB/s of one run of "$@", timed from outside.
rate_of() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f\n", b / 1048576 / ((e - s) / 1e9) }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
pipe_alone() { cat "$work/report.json" | wc -c; }
# The same with writer and reader held on different cores, as iperf3 and the tool usually run.
pipe_across() { taskset -c 0 cat "$work/report.json" | taskset -c 1 wc -c; }

export PATH="$PWD/tests/fixtures/fake-iperf3:$PATH" FAKE_IPERF3_OUTPUT="$work/report.json"
client=("$build/src/orvo-benchmark" network client -H h -p 1 -j)

pipe_rate=$(for _ in $(seq "$runs"); do rate_of pipe_alone; done | median)
across_rate=$(for _ in $(seq "$runs"); do rate_of pipe_across; done | median)
run_rate=$(for _ in $(seq "$runs"); do rate_of "${client[@]}"; done | median)
/usr/bin/time -v -o "$work/time" "${client[@]}" >/dev/null

echo "report:       $((bytes / 1048576)) MB, $streams stream(s) per interval; median of $runs runs"
echo "pipe alone:   $pipe_rate MB/s   (cat FILE | wc -c)"
echo "pipe across:  $across_rate MB/s   (the same, cat on core 0 and wc on core 1)"
echo "client run:   $run_rate MB/s   (orvo-benchmark network client -j, fake iperf3 cat-ing FILE)"
echo "ratio:        $(awk -v r="$run_rate" -v p="$pipe_rate" 'BEGIN { printf "%.2f", r / p }') of the pipe alone, $(awk -v r="$run_rate" -v p="$across_rate" 'BEGIN { printf "%.2f", r / p }') of the pipe across cores"
echo "peak memory:  $(awk -F': ' '/Maximum resident/ {print $2}' "$work/time") KB"
