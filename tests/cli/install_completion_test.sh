#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that each completion script lies where
# its shell looks, holds what the installed program writes, and is taken up by the shell itself.
# Usage: install_completion_test.sh BUILD_DIR ZSH_DIR   (ZSH_DIR relative to the prefix)
set -euo pipefail
build=$1
zsh_dir=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
export PATH="$prefix/bin:$PATH" HOME=$prefix XDG_CONFIG_HOME=$prefix/config

# check PROGRAM WORDS EXPECTED: the scripts of PROGRAM are installed where each shell looks, hold
# what the installed program writes, and fish completes WORDS with a candidate EXPECTED.
check() {
  local name=$1 words=$2 expected=$3
  local program=$prefix/bin/$name
  [[ -x $program ]] || fail "no program at $program"
  local -A installed=(
    [bash]=share/bash-completion/completions/$name
    [zsh]=$zsh_dir/_$name
    [fish]=share/fish/vendor_completions.d/$name.fish
  )
  local shell file
  for shell in bash zsh fish; do
    file=$prefix/${installed[$shell]}
    [[ -f $file ]] || fail "$shell: nothing at $file"
    cmp -s "$file" <("$program" completion "$shell") ||
      fail "$shell: $file differs from the program's script"
  done

  # Each shell finds the script from the prefix's data folder alone (fish reads no configuration
  # but the system's, as HOME is the prefix), and completes with it.
  local bash_spec fish_reply zsh_comp
  bash_spec=$(XDG_DATA_DIRS=$prefix/share bash --norc --noprofile -c \
    "source /usr/share/bash-completion/bash_completion; _completion_loader $name; complete -p $name")
  [[ $bash_spec == *"-F __${name//-/_}_complete $name" ]] || fail "bash loaded: $bash_spec"
  fish_reply=$(XDG_DATA_DIRS=$prefix/share fish -c "complete -C '$words'")
  [[ $fish_reply == "$expected"$'\t'* ]] || fail "fish completed $words: $fish_reply"
  zsh_comp=$(zsh -fc "fpath=(${prefix@Q}/${zsh_dir@Q} \$fpath); autoload -Uz compinit; compinit -u -D; print -r -- \$_comps[$name]")
  [[ $zsh_comp == "_$name" ]] || fail "zsh registered for $name: $zsh_comp"
}
check orvo-benchmark "orvo-benchmark net" network
check orvo-mesh "orvo-mesh --ser" --serial
echo "completion scripts of orvo-benchmark and orvo-mesh installed under $prefix and found by" \
  "bash, zsh and fish"
