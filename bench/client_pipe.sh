#!/usr/bin/env bash
# A whole client run whose (fake) iperf3 writes a large report through the real pipe, against the
# pipe's own rate for the same bytes: prints both rates, their ratio and the run's peak memory.
# Usage: bench/client_pipe.sh [MEGABYTES] [STREAMS]   (after building the default preset)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
megabytes=${1:-256}
streams=${2:-1}
build=build/default
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/make_report" "$megabytes" "$streams" >"$work/report.json"
bytes=$(stat -c %s "$work/report.json")
cat "$work/report.json" >/dev/null  # into the page cache, for both runs alike

now() { date +%s%N; }
rate() { awk -v b="$bytes" -v s="$1" -v e="$2" 'BEGIN { printf "%.0f", b / 1048576 / ((e - s) / 1e9) }'; }

start=$(now)
cat "$work/report.json" | wc -c >/dev/null
pipe_end=$(now)

export PATH="$PWD/tests/fixtures/fake-iperf3:$PATH" FAKE_IPERF3_OUTPUT="$work/report.json"
run_start=$(now)
/usr/bin/time -v -o "$work/time" "$build/src/orvo-benchmark" network client -H h -p 1 -j >/dev/null
run_end=$(now)

pipe_rate=$(rate "$start" "$pipe_end")
run_rate=$(rate "$run_start" "$run_end")
echo "report:       $((bytes / 1048576)) MB, $streams stream(s) per interval"
echo "pipe alone:   $pipe_rate MB/s   (cat FILE | wc -c)"
echo "client run:   $run_rate MB/s   (orvo-benchmark network client, fake iperf3 cat-ing FILE)"
echo "ratio:        $(awk -v r="$run_rate" -v p="$pipe_rate" 'BEGIN { printf "%.2f", r / p }')"
echo "peak memory:  $(awk -F': ' '/Maximum resident/ {print $2}' "$work/time") KB"
