#!/usr/bin/env bash
# cxx_files (scripts/lib/cxx_files.sh), the list of files the format check reads: in a checkout it
# comes from git; in the same tree without git's metadata (an unpacked archive, a machine without
# git) the walk of the folders finds the same files, build trees left out; and a tree with no C++
# file is a failure, not an empty list that a check would pass.
#   cxx_files_test.sh SOURCE_DIR      exit status 0 passed, 1 failed
set -uo pipefail
source "$1/scripts/lib/cxx_files.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

(cd "$1" && cxx_files) >"$work/listed" || fail "the source tree: cxx_files failed"
grep -qx 'src/apps/benchmark/main.cpp' "$work/listed" &&
  grep -qx 'tests/support/process.hpp' "$work/listed" ||
  fail "the source tree: the list lacks known files: $(head -n 3 "$work/listed")"

# The same files copied without .git (and so without git's view), plus a build tree's.
mkdir "$work/tree"
(cd "$1" && xargs -d '\n' cp --parents -t "$work/tree") <"$work/listed" ||
  fail "the files listed could not be copied"
mkdir -p "$work/tree/build/default/src" "$work/tree/fuzz/build"
touch "$work/tree/build/default/src/generated.cpp" "$work/tree/fuzz/build/generated.hpp"
# Walked with git at hand (the copy is no checkout) and with a PATH that has no git at all.
mkdir "$work/bin"
ln -s "$(command -v find)" "$(command -v sort)" "$work/bin/"
for path in "$PATH" "$work/bin"; do
  (cd "$work/tree" && PATH=$path cxx_files) >"$work/walked" || fail "PATH $path: cxx_files failed"
  cmp -s "$work/listed" "$work/walked" ||
    fail "PATH $path: another list: $(diff "$work/listed" "$work/walked" | head -n 5)"
done

mkdir -p "$work/empty/src/docs"
touch "$work/empty/src/docs/notes.txt"
if (cd "$work/empty" && cxx_files) >"$work/none" 2>"$work/none.err"; then
  fail "a tree without C++ files: cxx_files succeeded with \"$(cat "$work/none")\""
fi
grep -q "no C++ file" "$work/none.err" || fail "a tree without C++ files: said \"$(cat "$work/none.err")\""

[[ $failures -eq 0 ]] && echo "passed"
exit $((failures > 0))
