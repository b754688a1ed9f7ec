// The answer to a completion script's request: the candidates for the word under the cursor,
// written as the protocol of the hidden request command.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace orvo::cli {

// One word the shell may put under the cursor, and what it means.
struct Candidate {
  std::string value{};
  std::string description{};  // one line; empty when there is nothing to say

  bool operator==(const Candidate&) const = default;
};

// What the word under the cursor was taken to be.
enum class CompletionKind {
  kNone,       // the words before it name no command (or a hidden one): nothing to offer
  kCommand,    // a subcommand name, or a command path after `help`
  kFlag,       // a flag: a word that begins with "-"
  kFlagValue,  // the value of a flag: free text, so nothing is offered
  kArgument,   // a positional word of a command that takes none we could know
};

struct Completion {
  CompletionKind kind = CompletionKind::kNone;
  std::string command_path{};  // the command the words resolve to; empty with kNone
  std::vector<Candidate> candidates{};
};

// Completes the last of `words` (the words after the program name, up to the cursor; none reads
// as one empty word) at the tree of `root`, resolving the words before it as a run would.
// Candidates: the subcommands shown in the command's listing, never a hidden one; the flags of
// the command, its help flag included, long and shorthand forms with the help text as
// description, leaving out flags already written; nothing for the value of a flag. Only
// candidates that begin with the word are kept, in ascending byte order of subcommand names or
// of long flag names (long form before shorthand). May add the help flag to the command found.
[[nodiscard]] Completion complete(Command& root, std::span<const std::string> words);

// The reply on standard output: one line per candidate, its value, then a tab and its
// description when `with_descriptions` and it has one.
[[nodiscard]] std::string candidate_lines(const Completion& completion, bool with_descriptions);

// The closing report on standard error, one line:
// `completion: kind=flag count=2 word="--h" command="orvo-benchmark network client"`.
[[nodiscard]] std::string completion_report(const Completion& completion, std::string_view word);

// The action of the hidden request command: completes its words at the root of its tree and
// writes the reply, with descriptions unless the command was called by the alias
// `kNoDescriptionsRequest`.
void answer_completion_request(Command& request, std::span<const std::string> words);

inline constexpr std::string_view kCompletionRequest = "__complete";
inline constexpr std::string_view kNoDescriptionsRequest = "__completeNoDesc";

}  // namespace orvo::cli
