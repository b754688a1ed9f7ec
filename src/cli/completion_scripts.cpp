// The completion scripts: each asks the program itself for the candidates, so they hold no
// knowledge of the command tree and never go stale.
#include "cli/completion_scripts.hpp"

#include "cli/completion.hpp"

namespace orvo::cli {
namespace {

// Placeholders: @NAME@ the program, @FUNC@ a shell identifier made from it, @REQUEST@ the
// request command.

constexpr std::string_view kBash =
    R"(# bash completion for @NAME@, written by "@NAME@ completion bash".
#
# Each completion runs "@NAME@ @REQUEST@" with the words typed so far, the last one up to the
# cursor. It answers one candidate per line, with a tab and a description after it when it has
# one, and a one-line report on standard error, which is dropped here.

@FUNC@() {
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null; then
        # bash-completion keeps words that COMP_WORDBREAKS would split at "=" or ":" whole.
        _get_comp_words_by_ref -n =: cur words cword
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
    fi

    local -a values=() descriptions=()
    local line width=0
    while IFS= read -r line; do
        [[ -n $line ]] || continue
        values+=("${line%%$'\t'*}")
        if [[ $line == *$'\t'* ]]; then
            descriptions+=("${line#*$'\t'}")
        else
            descriptions+=("")
        fi
        if (( ${#values[-1]} > width )); then width=${#values[-1]}; fi
    done < <(@NAME@ @REQUEST@ "${words[@]:1:cword-1}" "$cur" 2>/dev/null)

    # Descriptions only when bash lists the candidates (COMP_TYPE 63 "?" or 33 "!"): what bash
    # inserts must be the bare word. Padding keeps the common beginning of the entries that of
    # the words.
    COMPREPLY=()
    if (( ${#values[@]} < 2 )) || [[ ${COMP_TYPE-} != 63 && ${COMP_TYPE-} != 33 ]]; then
        COMPREPLY=("${values[@]}")
        return 0
    fi
    local i entry
    for i in "${!values[@]}"; do
        entry=${values[i]}
        if [[ -n ${descriptions[i]} ]]; then
            printf -v entry '%-*s  (%s)' "$width" "${values[i]}" "${descriptions[i]}"
            if [[ -n ${COLUMNS-} ]] && (( COLUMNS - 1 > width + 4 && ${#entry} > COLUMNS - 1 )); then
                entry=${entry:0:COLUMNS-1}
            fi
        fi
        COMPREPLY+=("$entry")
    done
}

complete -F @FUNC@ @NAME@
)";

// Zsh template: `${(@Q)words[2,CURRENT-1]}` passes the words after the program name with their
// shell quoting removed, `${(Q)PREFIX}` the part of the current word before the cursor, and `(@f)`
// splits the reply into one array element per line. The `funcstack` test lets the same text serve
// both as an autoloaded `_@NAME@` file and as a sourced script.
constexpr std::string_view kZsh = R"(#compdef @NAME@
# zsh completion for @NAME@, written by "@NAME@ completion zsh".
#
# Each completion runs "@NAME@ @REQUEST@" with the words typed so far, the last one up to the
# cursor. It answers one candidate per line, with a tab and a description after it when it has
# one, and a one-line report on standard error, which is dropped here.

@FUNC@() {
  local -a lines candidates
  local line value
  lines=("${(@f)$(@NAME@ @REQUEST@ "${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}" 2>/dev/null)}")
  for line in "${lines[@]}"; do
    [[ -n $line ]] || continue
    # _describe reads "value:description"; a colon inside the value takes a backslash.
    value=${line%%$'\t'*}
    if [[ $line == *$'\t'* ]]; then
      candidates+=("${value//:/\\:}:${line#*$'\t'}")
    else
      candidates+=("${value//:/\\:}")
    fi
  done
  _describe -t @FUNC@ 'candidate' candidates
}

# Found through fpath, this file is the body of _@NAME@ and completes at once; sourced, it
# registers the function.
if [[ ${funcstack[1]-} == _@NAME@ ]]; then
  @FUNC@ "$@"
else
  compdef @FUNC@ @NAME@
fi
)";

// Fish template: `commandline -opc` gives the tokens before the cursor, and erasing the first
// drops the program name; `commandline -ct` gives the token under the cursor. The reply goes out
// unchanged because fish itself splits value and description at the tab. `complete -e` clears
// earlier registrations for the command, so sourcing the script twice leaves one set, and `-f`
// keeps file names out.
constexpr std::string_view kFish =
    R"(# fish completion for @NAME@, written by "@NAME@ completion fish".
#
# Each completion runs "@NAME@ @REQUEST@" with the words typed so far, the last one up to the
# cursor. It answers one candidate per line, with a tab and a description after it when it has
# one (the form fish reads), and a one-line report on standard error, which is dropped here.

function @FUNC@
    set -l words (commandline -opc)
    set -e words[1]
    set -l current (commandline -ct)
    @NAME@ @REQUEST@ $words "$current" 2>/dev/null
end

# No file names: where the program offers nothing, nothing fits.
complete -c @NAME@ -e
complete -c @NAME@ -f -a '(@FUNC@)'
)";

// PowerShell template: string constants contribute their unquoted Value, and other elements their
// source text. Each reply line becomes a CompletionResult whose list text is the bare value and
// whose tooltip falls back to the value. A value starting with "-" is typed ParameterName. A value
// holding spaces or characters special to PowerShell is inserted single-quoted with inner quotes
// doubled, e.g. it's a → 'it''s a'.
constexpr std::string_view kPowershell =
    R"(# PowerShell completion for @NAME@, written by "@NAME@ completion powershell".
#
# Each completion runs "@NAME@ @REQUEST@" with the words typed so far, the last one up to the
# cursor. It answers one candidate per line, with a tab and a description after it when it has
# one, and a one-line report on standard error, which is dropped here.

Register-ArgumentCompleter -Native -CommandName '@NAME@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words that end before the cursor, without the command itself.
    $Words = @()
    foreach ($Element in ($CommandAst.CommandElements | Select-Object -Skip 1)) {
        if ($Element.Extent.EndOffset -ge $CursorPosition) { break }
        if ($Element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $Words += $Element.Value
        } else {
            $Words += $Element.Extent.Text
        }
    }

    # Before PowerShell 7.3 an empty argument never reaches a native program unless written "".
    $Current = $WordToComplete
    if ($Current -eq '' -and $PSNativeCommandArgumentPassing -notin @('Standard', 'Windows')) {
        $Current = '""'
    }

    $Reply = & '@NAME@' '@REQUEST@' @Words $Current 2>$null
    foreach ($Line in $Reply) {
        if ($Line -eq '') { continue }
        $Value, $Description = $Line -split "`t", 2
        if (-not $Description) { $Description = $Value }
        $Type = if ($Value.StartsWith('-')) { 'ParameterName' } else { 'ParameterValue' }
        $Text = $Value
        if ($Text -match '[\s''"`$;(){}@&|<>,]') { $Text = "'" + ($Text -replace "'", "''") + "'" }
        [System.Management.Automation.CompletionResult]::new($Text, $Value, $Type, $Description)
    }
}
)";

// The program's name with every character that a shell function name cannot hold made "_".
[[nodiscard]] std::string function_name(std::string_view program) {
  std::string name = "__";
  for (const char c : program) {
    // Only ASCII letters and digits pass; every other byte, including each byte of a multibyte
    // UTF-8 character, becomes its own "_", e.g. "my-tool.v2" gives "__my_tool_v2_complete".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name.push_back(plain ? c : '_');
  }
  return name + "_complete";
}

// Replaces every occurrence of `placeholder` from left to right. The search resumes in `script`
// after each match, never in `out`, so text brought in by `value` is not searched again within the
// same call.
[[nodiscard]] std::string expand(std::string_view script, std::string_view placeholder,
                                 std::string_view value) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t found = script.find(placeholder, at);
    // When nothing is found, `found - at` wraps to a huge count and substr clamps it to the end,
    // so this appends the whole remaining tail before returning.
    out.append(script.substr(at, found - at));
    if (found == std::string_view::npos) return out;
    out.append(value);
    at = found + placeholder.size();
  }
}

// Each enumerator returns inside the switch; the fallback after it is reached only by a Shell
// value outside the four enumerators, which gets the bash script.
[[nodiscard]] std::string_view template_for(Shell shell) noexcept {
  switch (shell) {
    case Shell::kBash:
      return kBash;
    case Shell::kZsh:
      return kZsh;
    case Shell::kFish:
      return kFish;
    case Shell::kPowershell:
      return kPowershell;
  }
  return kBash;
}

}  // namespace

// Three passes over the text: the program name, then the function name derived from it, then the
// request word, which with_descriptions chooses between the two requests from completion.hpp.
std::string completion_script(Shell shell, std::string_view program, bool with_descriptions) {
  std::string script = expand(template_for(shell), "@NAME@", program);
  script = expand(script, "@FUNC@", function_name(program));
  return expand(script, "@REQUEST@",
                with_descriptions ? kCompletionRequest : kNoDescriptionsRequest);
}

}  // namespace orvo::cli
