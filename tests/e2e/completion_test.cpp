// The completion scripts in real shells: bash with bash-completion, zsh and fish load the script
// the built binary writes and offer what it answers, with and without descriptions. PowerShell
// is not installable here; its script is checked for what can be checked without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;

// Calls the function that the script registers with `complete`, as bash does for a line typed
// up to its end, and prints COMPREPLY one entry a line. Splitting at spaces is bash's own
// splitting for the lines used here. Usage: bash HARNESS SCRIPT COMP_TYPE LINE
constexpr std::string_view kBashHarness = R"(
source /usr/share/bash-completion/bash_completion
source "$1"
registration=$(complete -p orvo-benchmark)
echo "$registration"
function=${registration#*-F }
function=${function%% *}
unset COLUMNS
COMP_TYPE=$2 COMP_LINE=$3 COMP_POINT=${#3}
read -ra COMP_WORDS <<<"$COMP_LINE"
if [[ $COMP_LINE == *" " ]]; then COMP_WORDS+=(""); fi
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMPREPLY=()
"$function" orvo-benchmark "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
for entry in "${COMPREPLY[@]}"; do printf '%s\n' "$entry"; done
)";

// Runs inside an interactive zsh on a pseudo-terminal: loads the script, then captures every
// match the completion system adds (with the string it would display) into $OUT, and a closing
// "::done::" line when the completion has ended.
constexpr std::string_view kZshSetup = R"(
PS1='' PS2=''
autoload -Uz compinit && compinit -u -D
source $SCRIPT
compadd() {
  # Calls that only gather matches into arrays are the completion system's own business.
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  typeset -a __hits __shown
  if (( $@[(I)-d] )); then
    local __name=${@[$(( ${@[(i)-d]} + 1 ))]}
    if [[ $__name == \(* ]]; then eval "__shown=$__name"; else __shown=("${(@P)__name}"); fi
  fi
  builtin compadd -A __hits -D __shown "$@"
  local i
  for i in {1..$#__hits}; do print -r -- "${__hits[i]}"$'\t'"${__shown[i]}" >>| $OUT; done
}
_capture() { _main_complete; print -r -- "::done::" >>| $OUT }
zle -C capture-complete complete-word _capture
bindkey '^I' capture-complete
)";

// Types LINE and a tab into that zsh and waits (10 s at most) for the capture to end.
// Usage: zsh -f HARNESS SETUP SCRIPT LINE OUT
constexpr std::string_view kZshHarness = R"(
zmodload zsh/zpty || exit 2
setup=$1 script=$2 line=$3 out=$4
: >| $out
zpty z zsh -f -i
zpty -w z "SCRIPT=${(q)script} OUT=${(q)out}; source ${(q)setup}"
zpty -w -n z "$line"$'\t'
for i in {1..100}; do
  grep -q '^::done::$' $out 2>/dev/null && break
  sleep 0.1
done
zpty -d z
)";

struct Candidate {
  std::string value;
  std::string description;
};

struct LineCase {
  std::string line;
  std::vector<Candidate> candidates;
};

// What a user who typed each line and pressed tab must be offered. The last line ends in a
// value that is free text: nothing at all, and no file names either.
const std::vector<LineCase> kLines = {
    {"orvo-benchmark net", {{"network", "Network benchmark client"}}},
    {"orvo-benchmark network ", {{"client", "Run iperf3 client"}, {"server", "Run iperf3 server"}}},
    {"orvo-benchmark network client --",
     {{"--duration", "Duration of the test in seconds"},
      {"--help", "help for client"},
      {"--host", "Server hostname or IP address"},
      {"--json", "Output results in JSON format"},
      {"--port", "Server port number"}}},
    {"orvo-benchmark network client --host ", {}},
};

std::size_t value_width(const std::vector<Candidate>& candidates) {
  std::size_t width = 0;
  for (const Candidate& c : candidates) width = std::max(width, c.value.size());
  return width;
}

std::string padded(const std::string& value, std::size_t width) {
  return value + std::string(width - value.size(), ' ');
}

// One test directory per shell: the scripts, a file that a fallback to file names would offer,
// and a home of its own so that no shell reads or writes the user's configuration.
class ShellFixture : public ::testing::Test {
 protected:
  using Words = std::vector<std::string>;

  void SetUp() override {
    dir_.write("decoy-file.txt", "a file name must never be offered\n");
    const std::string bin = fs::path(tool_path()).parent_path().string();
    options_.env = {"PATH=" + bin + ":/usr/bin:/bin", "HOME=" + dir_.path().string(),
                    "XDG_CONFIG_HOME=" + dir_.file("config"), "XDG_DATA_HOME=" + dir_.file("data")};
    options_.cwd = dir_.path().string();
  }

  // The script that `completion <shell>` writes, saved in the test directory.
  std::string script(const std::string& shell, bool with_descriptions) {
    Words args = {"completion", shell};
    if (!with_descriptions) args.push_back("--no-descriptions");
    const Outcome outcome = run_tool(args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    return dir_.write(shell + (with_descriptions ? ".desc" : ".nodesc"), outcome.out);
  }

  TempDir dir_;
  ProcessOptions options_;
};

using BashCompletion = ShellFixture;
using ZshCompletion = ShellFixture;
using FishCompletion = ShellFixture;

// bash lists descriptions only when it shows the candidates (COMP_TYPE 63, the second tab);
// what it inserts (COMP_TYPE 9) is always the bare word, as is a lone candidate.
std::string bash_reply(const std::vector<Candidate>& candidates, bool descriptions) {
  const std::size_t width = value_width(candidates);
  std::string reply;
  for (const Candidate& c : candidates) {
    reply += descriptions && candidates.size() > 1
                 ? padded(c.value, width) + "  (" + c.description + ")\n"
                 : c.value + "\n";
  }
  return reply;
}

TEST_F(BashCompletion, OffersWhatTheProgramAnswers) {
  const std::string harness = dir_.write("harness.bash", kBashHarness);
  for (const bool descriptions : {true, false}) {
    const std::string path = script("bash", descriptions);
    for (const LineCase& c : kLines) {
      for (const char* comp_type : {"63", "9"}) {
        SCOPED_TRACE(c.line + " COMP_TYPE=" + comp_type + (descriptions ? "" : " no descriptions"));
        const Outcome outcome = run_process(
            {"bash", "--norc", "--noprofile", harness, path, comp_type, c.line}, options_);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        // No -o default or the like: an empty reply stays empty.
        EXPECT_EQ(outcome.out, "complete -F __orvo_benchmark_complete orvo-benchmark\n" +
                                   bash_reply(c.candidates, descriptions && comp_type[0] == '6'));
      }
    }
  }
}

// Each match and what zsh shows for it: _describe aligns the descriptions after " -- ".
std::string zsh_matches(const std::vector<Candidate>& candidates, bool descriptions) {
  const std::size_t width = value_width(candidates);
  std::string matches;
  for (const Candidate& c : candidates) {
    matches += c.value + "\t" +
               (descriptions ? padded(c.value, width) + "  -- " + c.description : c.value) + "\n";
  }
  return matches + "::done::\n";
}

TEST_F(ZshCompletion, OffersWhatTheProgramAnswers) {
  const std::string setup = dir_.write("setup.zsh", kZshSetup);
  const std::string harness = dir_.write("harness.zsh", kZshHarness);
  const std::string out = dir_.file("matches");
  for (const bool descriptions : {true, false}) {
    const std::string path = script("zsh", descriptions);
    for (const LineCase& c : kLines) {
      SCOPED_TRACE(c.line + (descriptions ? "" : " (no descriptions)"));
      const Outcome outcome =
          run_process({"zsh", "-f", harness, setup, path, c.line, out}, options_);
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_EQ(slurp(out), zsh_matches(c.candidates, descriptions));
    }
  }
}

TEST_F(ZshCompletion, CompletesFromFpathAsAnAutoloadedFunction) {
  // Installed as _orvo-benchmark in a folder of fpath, the file is the function's body.
  fs::create_directory(dir_.file("functions"));
  fs::copy_file(script("zsh", true), dir_.file("functions/_orvo-benchmark"));
  const std::string setup = dir_.write("setup.zsh", kZshSetup);
  const std::string harness = dir_.write("harness.zsh", kZshHarness);
  const std::string fpath =
      dir_.write("fpath.zsh", "fpath=(" + dir_.file("functions") + " $fpath); compinit -u -D\n");
  const std::string out = dir_.file("matches");
  const Outcome outcome = run_process(
      {"zsh", "-f", harness, setup, fpath, "orvo-benchmark network client --h", out}, options_);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(slurp(out),
            "--help\t--help  -- help for client\n"
            "--host\t--host  -- Server hostname or IP address\n"
            "::done::\n");
}

TEST_F(FishCompletion, OffersWhatTheProgramAnswers) {
  for (const bool descriptions : {true, false}) {
    const std::string path = script("fish", descriptions);
    for (const LineCase& c : kLines) {
      SCOPED_TRACE(c.line + (descriptions ? "" : " (no descriptions)"));
      const Outcome outcome = run_process(
          {"fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2]", path, c.line},
          options_);
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      std::string expected;
      for (const Candidate& candidate : c.candidates) {
        expected += candidate.value + (descriptions ? "\t" + candidate.description : "") + "\n";
      }
      EXPECT_EQ(outcome.out, expected);
    }
  }
}

// Whether every (, { and [ of a PowerShell script closes in order, outside strings and
// comments: single-quoted strings double their quote, double-quoted ones escape with a backtick.
std::string powershell_nesting_error(std::string_view script) {
  std::string open;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (c == '#') {
      i = script.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (c == '\'' || c == '"') {
      for (++i;; ++i) {
        if (i >= script.size()) return "unterminated string";
        if (c == '"' && script[i] == '`') {
          ++i;
        } else if (script[i] == c) {
          if (i + 1 < script.size() && script[i + 1] == c) {
            ++i;
          } else {
            break;
          }
        }
      }
    } else if (c == '(' || c == '{' || c == '[') {
      open.push_back(c);
    } else if (c == ')' || c == '}' || c == ']') {
      const char wanted = c == ')' ? '(' : c == '}' ? '{' : '[';
      if (open.empty() || open.back() != wanted) return std::string("unexpected ") + c;
      open.pop_back();
    }
  }
  return open.empty() ? "" : "unclosed " + open;
}

TEST(PowershellCompletion, RegistersANativeCompleterThatAsksTheProgram) {
  for (const bool descriptions : {true, false}) {
    SCOPED_TRACE(descriptions ? "descriptions" : "no descriptions");
    std::vector<std::string> args = {"completion", "powershell"};
    if (!descriptions) args.push_back("--no-descriptions");
    const Outcome outcome = run_tool(args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(powershell_nesting_error(outcome.out), "");
    EXPECT_NE(
        outcome.out.find(
            "Register-ArgumentCompleter -Native -CommandName 'orvo-benchmark' -ScriptBlock {"),
        std::string::npos);
    const std::string request = descriptions ? "'__complete'" : "'__completeNoDesc'";
    EXPECT_NE(outcome.out.find("& 'orvo-benchmark' " + request + " @Words $Current"),
              std::string::npos);
  }
  // The checker itself tells a broken script from a sound one.
  EXPECT_EQ(powershell_nesting_error("{ '(' \"`\"\" # )\n }"), "");
  EXPECT_EQ(powershell_nesting_error("{ ( }"), "unexpected }");
  EXPECT_EQ(powershell_nesting_error("{ 'it''s"), "unterminated string");
}

}  // namespace
}  // namespace orvo::testing
