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
program=$prefix/bin/orvo-benchmark
[[ -x $program ]] || fail "no program at $program"

declare -A installed=(
  [bash]=share/bash-completion/completions/orvo-benchmark
  [zsh]=$zsh_dir/_orvo-benchmark
  [fish]=share/fish/vendor_completions.d/orvo-benchmark.fish
)
for shell in bash zsh fish; do
  file=$prefix/${installed[$shell]}
  [[ -f $file ]] || fail "$shell: nothing at $file"
  cmp -s "$file" <("$program" completion "$shell") || fail "$shell: $file differs from the program's script"
done

# Each shell finds the script from the prefix's data folder alone (fish reads no configuration
# but the system's, as HOME is the prefix), and completes with it.
export PATH="$prefix/bin:$PATH" HOME=$prefix XDG_CONFIG_HOME=$prefix/config
bash_spec=$(XDG_DATA_DIRS=$prefix/share bash --norc --noprofile -c \
  'source /usr/share/bash-completion/bash_completion; _completion_loader orvo-benchmark; complete -p orvo-benchmark')
[[ $bash_spec == *"-F __orvo_benchmark_complete orvo-benchmark" ]] || fail "bash loaded: $bash_spec"
fish_reply=$(XDG_DATA_DIRS=$prefix/share fish -c 'complete -C "orvo-benchmark net"')
[[ $fish_reply == network$'\t'* ]] || fail "fish completed: $fish_reply"
zsh_comp=$(zsh -fc "fpath=(${prefix@Q}/${zsh_dir@Q} \$fpath); autoload -Uz compinit; compinit -u -D; print -r -- \$_comps[orvo-benchmark]")
[[ $zsh_comp == _orvo-benchmark ]] || fail "zsh registered: $zsh_comp"
echo "completion scripts installed under $prefix and found by bash, zsh and fish"
