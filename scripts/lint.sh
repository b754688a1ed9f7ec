#!/usr/bin/env bash
# The code checks: every C++ file formatted as .clang-format says (clang-format 19), and clang-tidy
# 19 with .clang-tidy's checks over src/, on the default preset's compile commands.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/bootstrap.sh build lint
source scripts/lib/cxx_files.sh
listed=$(cxx_files) || { echo "lint: nothing to check" >&2; exit 1; }
mapfile -t files <<<"$listed"
clang-format-19 --dry-run --Werror "${files[@]}"

cmake --preset default >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# run-clang-tidy checks what the compile commands list under src/; none listed would pass unseen.
grep -q "\"file\": \"$PWD/src/" build/default/compile_commands.json ||
  { echo "lint: build/default/compile_commands.json lists no file of src/" >&2; exit 1; }
run-clang-tidy-19 -p build/default -j "$(nproc)" -quiet "$PWD/src/" >"$log" 2>&1 \
  || { grep -E "(warning|error):" "$log" | sort -u >&2; exit 1; }
echo "lint: formatting of ${#files[@]} files and clang-tidy clean"
