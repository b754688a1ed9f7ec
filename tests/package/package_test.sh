#!/usr/bin/env bash
# Builds the Debian package from a build tree, installs it on this machine with dpkg, checks that
# a fresh login shell finds both programs, their manual pages and their completions by itself, and
# removes the package again, whatever happened. Needs root; leaves the machine as it found it.
# Runs only when asked, with ORVO_PACKAGE_TEST=1 (CI sets it): a developer's machine is not
# changed by a test run unless its owner says so.
# Usage: package_test.sh BUILD_DIR CPACK VERSION [SANITIZE]
#   VERSION: the project's version; SANITIZE: the build's ORVO_SANITIZE (the test skips if set).
set -euo pipefail
build=$1 cpack=$2 version=$3 sanitize=${4:-}
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ ${ORVO_PACKAGE_TEST:-0} == 1 ]] ||
  skip "this test installs the package on this machine with dpkg and purges it again;" \
    "it runs only when asked: ORVO_PACKAGE_TEST=1"
[[ -z $sanitize ]] || skip "this build's program carries -fsanitize=$sanitize and needs the" \
  "sanitizers' runtimes, so it is not what gets shipped;" \
  "the default preset's run checks the package"
[[ $(id -u) -eq 0 ]] || skip "installing a package with dpkg -i needs root"
for tool in dpkg dpkg-deb dpkg-query flock readelf; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# Two runs at once (from two build trees) would install and remove the package under each other.
exec 9>/run/lock/orvo-benchmark-package-test.lock
flock -w 300 9 || fail "another run of this test has held its lock for five minutes"

work=$(mktemp -d)
mkdir "$work/home"
ours=false  # true from the moment this run may have installed the package
# dpkg's status of the package, empty when dpkg knows of no such package on the machine.
package_status() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' orvo-benchmark 2>/dev/null) || return 0
  [[ $status == un* ]] || echo "$status"
}
cleanup() {
  if $ours && [[ -n $(package_status) ]]; then
    dpkg -P orvo-benchmark >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; }
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Runs the script $1 in an interactive login shell of root, with none of this environment: what
# an operator gets on a new connection; the further arguments become the script's $0, $1 and on.
# bash's complaints about a missing terminal go to a log.
login_shell() {
  env -i HOME="$work/home" TERM=dumb LANG=C.UTF-8 bash -lic "$1" "${@:2}" 2>>"$work/login.err"
}
# What a fresh login shell finds of the programs: their paths, manual pages, bash completions.
findings() {
  login_shell 'for name in orvo-benchmark orvo-mesh; do
                 type -P $name; man -w $name 2>/dev/null
                 __load_completion $name && echo "a bash completion of $name"
               done' || true
}

# The package files, the control fields and what the test finds on the machine before it.
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
debs=("$work"/package/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made no single package: ${debs[*]}"
deb=${debs[0]}
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort)

status=$(package_status)
[[ -z $status ]] || skip "dpkg knows a package orvo-benchmark here (status $status); this test" \
  "would replace it and then remove it"
for file in $files; do
  [[ ! -e $file ]] || skip "$file exists already; installing the package would overwrite it and" \
    "removing it would delete it"
done
[[ -z $(findings) ]] || skip "a login shell finds orvo-benchmark already" \
  "($(findings | tr '\n' ' ')), for instance from an install of a build tree:" \
  "it could not tell that one from the package's"
login_shell 'declare -F __load_completion' >/dev/null ||
  fail "bash-completion is not loaded in a login shell (scripts/bootstrap.sh installs it)"

# What the Debian package holds, the same list the release tests hold its release to.
expected_files=$(<"$(dirname "${BASH_SOURCE[0]}")/deb_files.txt")
[[ $files == "$expected_files" ]] || fail "the package holds"$'\n'"$files"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == orvo-benchmark ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version-1" ]] || fail "Version: $(field Version), not $version-1"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] ||
  fail "Architecture: $(field Architecture)"
# The program is static: it loads no shared object, so iperf3, which it runs, is all it depends on.
[[ $(field Depends) == iperf3 ]] || fail "Depends: $(field Depends), not iperf3 alone"
[[ $(field Recommends) == bash-completion ]] || fail "Recommends: $(field Recommends)"
[[ $(field Suggests) == slurm-client ]] || fail "Suggests: $(field Suggests)"
for name in orvo-benchmark orvo-mesh; do
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/bin/$name" >"$work/program"
  needed=$(readelf -d "$work/program" | grep '(NEEDED)' || true)
  [[ -z $needed ]] || fail "the packaged $name loads shared objects:"$'\n'"$needed"
done

# Installed, the programs, their pages and their completions are found with no further step.
ours=true
export DEBIAN_FRONTEND=noninteractive
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }

# What a fresh login shell finds of the program $1 and what bash completes for the words $2.
installed_report() {
  login_shell '
  name=$1 words=$2
  echo "program=$(type -P $name)"
  $name --help >~/$name.help; echo "help=$?"
  echo "manual=$(man -w $name)"
  # Tab on a command with no completion yet calls the default completion (the loader of
  # bash-completion) with the command, the word and the word before it; once it has loaded a
  # file it returns 124, which makes bash retry with what the file defined.
  echo "before=$(complete -p $name 2>/dev/null)"
  loader=$(complete -p -D); loader=${loader#*-F }; loader=${loader%% *}
  "$loader" $name "" $name; echo "loader=$?"
  function=$(complete -p $name); function=${function#*-F }; function=${function%% *}
  shopt -s extdebug; set -- $(declare -F "$function"); echo "defined in=$3"
  COMP_LINE="$words"; COMP_POINT=${#COMP_LINE}; COMP_TYPE=9
  read -ra COMP_WORDS <<<"$COMP_LINE"; COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
  "$function" $name "${COMP_WORDS[COMP_CWORD]}" $name; echo "candidates=${COMPREPLY[*]}"
' _ "$1" "$2" || true
}
# check_installed PROGRAM WORDS CANDIDATES: PROGRAM, its page and its completions are found, and
# each shell completes WORDS with CANDIDATES (the first of them for fish, which adds descriptions).
check_installed() {
  local name=$1 words=$2 candidates=$3
  local report expected_report
  report=$(installed_report "$name" "$words")
  expected_report="program=/usr/bin/$name
help=0
manual=/usr/share/man/man1/$name.1.gz
before=
loader=124
defined in=/usr/share/bash-completion/completions/$name
candidates=$candidates"
  if [[ $report != "$expected_report" ]]; then
    grep -v -e 'cannot set terminal process group' -e 'no job control' "$work/login.err" >&2 || true
    fail "in a fresh login shell:"$'\n'"$report"$'\n'"expected:"$'\n'"$expected_report"
  fi
  "$build/src/$name" --help | cmp -s - "$work/home/$name.help" ||
    fail "the installed $name --help differs from the build's"

  # zsh and fish, where present, find theirs from their own folders too.
  if command -v zsh >/dev/null; then
    local zsh_found
    zsh_found=$(env -i HOME="$work/home" zsh -fc "autoload -Uz compinit; compinit -u -D
      print -r -- \$_comps[$name] \${^fpath}/_$name(N)")
    [[ $zsh_found == "_$name /usr/share/zsh/vendor-completions/_$name" ]] ||
      fail "zsh: $zsh_found"
  fi
  if command -v fish >/dev/null; then
    local fish_found
    fish_found=$(env -i HOME="$work/home" PATH=/usr/bin:/bin fish -c "complete -C '$words'")
    [[ $fish_found == "${candidates%% *}"$'\t'* ]] || fail "fish completes $words: $fish_found"
  fi
}
check_installed orvo-benchmark "orvo-benchmark net" network
check_installed orvo-mesh "orvo-mesh --s" "--seed --serial --svg"

# Removed, nothing of it is left.
dpkg -P orvo-benchmark >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "dpkg -P failed"; }
ours=false
status=$(package_status)
[[ -z $status ]] || fail "after dpkg -P, dpkg still knows orvo-benchmark (status $status)"
for file in $files; do
  [[ ! -e $file ]] || fail "$file is left after dpkg -P"
done
[[ -z $(findings) ]] || fail "after dpkg -P a login shell still finds: $(findings)"
echo "$(basename "$deb"): installed, checked in a fresh login shell and purged"
