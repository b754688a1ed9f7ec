// Completion candidates taken from the command tree, and the request command's reply.
#include "cli/completion.hpp"

#include <algorithm>

#include "text/quote.hpp"

namespace orvo::cli {
namespace {

// What the flag parser would make of the words between the command and the cursor, read without
// setting any variable.
struct FlagScan {
  std::vector<std::string> positional;
  std::vector<const Flag*> seen;
  bool awaiting_value = false;  // the last word is a flag that takes the next word as its value
  bool flags_ended = false;     // "--" stood among the words
};

void scan_long(const FlagSet& flags, std::string_view word, FlagScan& scan) {
  const std::size_t equals = word.find('=');
  const std::string_view name =
      word.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
  const Flag* flag = flags.find(name);
  if (flag != nullptr) scan.seen.push_back(flag);
  // An unknown flag takes the next word along, as the lookup reads it.
  scan.awaiting_value =
      equals == std::string_view::npos && (flag == nullptr || flag->takes_value());
}

// The letters of a single-dash word in turn: booleans group, and the first letter that takes a
// value takes the rest of the word, or the next word when it is the last letter.
void scan_shorthands(const FlagSet& flags, std::string_view word, FlagScan& scan) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    const Flag* flag = flags.find_shorthand(word[i]);
    if (flag == nullptr) {
      // The lookup lets an unknown two-character word take the next word along.
      scan.awaiting_value = word.size() == 2;
      return;
    }
    scan.seen.push_back(flag);
    const bool last = i + 1 == word.size();
    if (flag->takes_value()) {
      scan.awaiting_value = last;
      return;
    }
    if (!last && word[i + 1] == '=') return;  // a boolean's value, "-j=false"
  }
}

[[nodiscard]] FlagScan scan_words(const FlagSet& flags, std::span<const std::string> words) {
  FlagScan scan;
  for (const std::string& word : words) {
    if (scan.awaiting_value) {
      scan.awaiting_value = false;
      continue;
    }
    if (scan.flags_ended || word.size() < 2 || word[0] != '-') {
      scan.positional.push_back(word);
    } else if (word == "--") {
      scan.flags_ended = true;
    } else if (word.starts_with("--")) {
      scan_long(flags, word, scan);
    } else {
      scan_shorthands(flags, word, scan);
    }
  }
  return scan;
}

// A description is one line of a reply: the first line of the text, tabs made spaces.
[[nodiscard]] std::string description_of(std::string_view text) {
  std::string line(text.substr(0, text.find('\n')));
  std::ranges::replace(line, '\t', ' ');
  return line;
}

// What the listing of the parent shows: listed commands, and `help`, which is shown though it is
// never suggested.
[[nodiscard]] bool shown_in_listing(const Command& sub) {
  return sub.is_listed() || (!sub.hidden && sub.name() == "help");
}

[[nodiscard]] bool on_hidden_path(const Command& command) {
  for (const Command* at = &command; at != nullptr; at = at->parent()) {
    if (at->hidden) return true;
  }
  return false;
}

[[nodiscard]] const Command* shown_subcommand_named(const Command& command, std::string_view word) {
  for (const Command* sub : command.subcommands()) {
    if (sub->name() == word && shown_in_listing(*sub)) return sub;
  }
  return nullptr;
}

// The command whose subcommands may stand under the cursor, or none. `help` takes a command path
// as its positional words; any other command takes a subcommand only as its first positional word.
[[nodiscard]] const Command* command_choices(const Command& root, const Command& command,
                                             std::span<const std::string> positional) {
  if (command.parent() == &root && command.name() == "help") {
    const Command* at = &root;
    for (const std::string& word : positional) {
      at = shown_subcommand_named(*at, word);
      if (at == nullptr) return nullptr;
    }
    return at;
  }
  if (command.subcommands().empty() || !positional.empty()) return nullptr;
  return &command;
}

[[nodiscard]] std::vector<Candidate> subcommand_candidates(const Command& command,
                                                           std::string_view word) {
  std::vector<const Command*> sorted(command.subcommands().begin(), command.subcommands().end());
  std::ranges::sort(sorted, {}, &Command::name);
  std::vector<Candidate> candidates;
  for (const Command* sub : sorted) {
    if (!shown_in_listing(*sub) || !sub->name().starts_with(word)) continue;
    candidates.push_back({std::string(sub->name()), description_of(sub->short_text)});
  }
  return candidates;
}

[[nodiscard]] std::vector<Candidate> flag_candidates(const FlagSet& flags,
                                                     std::span<const Flag* const> seen,
                                                     std::string_view word) {
  std::vector<Candidate> candidates;
  for (const Flag* flag : flags.sorted()) {
    if (std::ranges::find(seen, flag) != seen.end()) continue;
    std::vector<std::string> forms = {"--" + flag->name()};
    if (flag->shorthand() != kNoShorthand) forms.push_back(std::string("-") + flag->shorthand());
    for (std::string& form : forms) {
      if (form.starts_with(word))
        candidates.push_back({std::move(form), description_of(flag->help())});
    }
  }
  return candidates;
}

[[nodiscard]] std::string_view kind_name(CompletionKind kind) noexcept {
  switch (kind) {
    case CompletionKind::kNone:
      return "none";
    case CompletionKind::kCommand:
      return "command";
    case CompletionKind::kFlag:
      return "flag";
    case CompletionKind::kFlagValue:
      return "flag-value";
    case CompletionKind::kArgument:
      return "argument";
  }
  return "none";
}

}  // namespace

Completion complete(Command& root, std::span<const std::string> words) {
  const std::string_view word = words.empty() ? std::string_view() : words.back();
  const std::span<const std::string> before = words.empty() ? words : words.first(words.size() - 1);
  Expected<Lookup> found = root.find(before);
  if (!found || on_hidden_path(*found->command)) return {};

  Command& command = *found->command;
  Completion completion{.kind = CompletionKind::kArgument, .command_path = command.command_path()};
  if (command.disable_flag_parsing) return completion;
  // Read with the flags the command has before it runs, as the lookup reads them: a word such
  // as -h before the cursor at a command passed through takes the next word along.
  const FlagScan scan = scan_words(command.flags(), found->rest);
  command.ensure_help_flag();
  if (scan.awaiting_value) {
    completion.kind = CompletionKind::kFlagValue;
  } else if (!scan.flags_ended && word.starts_with('-')) {
    const bool has_value = word.find('=') != std::string_view::npos;
    completion.kind = has_value ? CompletionKind::kFlagValue : CompletionKind::kFlag;
    if (!has_value) completion.candidates = flag_candidates(command.flags(), scan.seen, word);
  } else if (const Command* choices = command_choices(root, command, scan.positional)) {
    completion.kind = CompletionKind::kCommand;
    completion.candidates = subcommand_candidates(*choices, word);
  }
  return completion;
}

std::string candidate_lines(const Completion& completion, bool with_descriptions) {
  std::string lines;
  for (const Candidate& candidate : completion.candidates) {
    lines.append(candidate.value);
    if (with_descriptions && !candidate.description.empty()) {
      lines.append("\t").append(candidate.description);
    }
    lines.append("\n");
  }
  return lines;
}

std::string completion_report(const Completion& completion, std::string_view word) {
  return "completion: kind=" + std::string(kind_name(completion.kind)) +
         " count=" + std::to_string(completion.candidates.size()) + " word=" + text::quote(word) +
         " command=" + text::quote(completion.command_path) + "\n";
}

void answer_completion_request(Command& request, std::span<const std::string> words) {
  const bool with_descriptions = request.called_as() != kNoDescriptionsRequest;
  const Completion completion = complete(request.root(), words);
  request.streams().out(candidate_lines(completion, with_descriptions));
  request.print(completion_report(completion, words.empty() ? std::string_view() : words.back()));
}

}  // namespace orvo::cli
