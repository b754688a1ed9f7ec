#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz") and runs each one for a bounded time over its seeds and
# what earlier runs found; fails when any target reports a finding (crash, broken property, leak,
# hang of 30 s on one input, memory over 2 GB).
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]   (default: $ORVO_FUZZ_SECONDS or 60; all targets)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-${ORVO_FUZZ_SECONDS:-60}}
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(report_reader command_line output mesh_input labelled_reader)

bash scripts/bootstrap.sh build fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

# The seeds stay untouched: what a run finds goes to a work corpus in the build tree, which the
# next run starts from. The targets run side by side, each for the whole time, so that the run
# takes about SECONDS however many targets there are.
work=build/fuzz/run
declare -A pids
# Interrupted, the run takes its fuzzers with it rather than leave them to their time limit.
trap 'kill "${pids[@]}" 2>/dev/null; exit 130' INT TERM
for target in "${targets[@]}"; do
  mkdir -p "$work/corpus/$target" "$work/findings/$target"
  build/fuzz/fuzz/"fuzz_$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/findings/$target/" \
    "$work/corpus/$target" "fuzz/corpus/$target" >"$work/$target.log" 2>&1 &
  pids[$target]=$!
done
echo "fuzz: ${targets[*]} for ${seconds} s each"

passed=0
failed=0
for target in "${targets[@]}"; do
  log="$work/$target.log"
  if wait "${pids[$target]}"; then
    echo "fuzz: $target: $(grep -E '^Done' "$log" || echo 'no summary')"
    passed=$((passed + 1))
  else
    tail -n 80 "$log"
    echo "fuzz: $target found a problem; the input is in $work/findings/$target/" \
         "(replay: build/fuzz/fuzz/fuzz_$target FILE)"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
