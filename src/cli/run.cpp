// Resolving words to a command, suggestions for a word that names none, and the run with its
// two error shapes.
#include <algorithm>
#include <cassert>
#include <string>

#include "cli/command.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace orvo::cli {
namespace {

constexpr std::size_t kNoWord = static_cast<std::size_t>(-1);
constexpr std::size_t kMaxSuggestionDistance = 2;

[[nodiscard]] bool is_boolean_long(const FlagSet& flags, std::string_view name) {
  const Flag* flag = flags.find(name);
  return flag != nullptr && !flag->takes_value();
}

[[nodiscard]] bool is_boolean_shorthand(const FlagSet& flags, char letter) {
  const Flag* flag = flags.find_shorthand(letter);
  return flag != nullptr && !flag->takes_value();
}

// Index of the first command word at `command`, or kNoWord. The walk knows only the flags the
// command has right now; the help flag is created when a command runs, so a command passed
// through on the way down has none and "-h network" reads "network" as the value of -h.
[[nodiscard]] std::size_t first_command_word(const Command& command,
                                             std::span<const std::string> words) {
  const FlagSet& flags = command.flags();
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--") return kNoWord;
    const bool has_equals = word.find('=') != std::string_view::npos;
    const bool long_taking_value =
        word.starts_with("--") && !has_equals && !is_boolean_long(flags, word.substr(2));
    const bool short_taking_value =
        word.size() == 2 && word[0] == '-' && !has_equals && !is_boolean_shorthand(flags, word[1]);
    if (long_taking_value || short_taking_value) {
      ++i;  // the word after it is its value
      continue;
    }
    if (word.empty() || word[0] == '-') continue;
    return i;
  }
  return kNoWord;
}

[[nodiscard]] Command* subcommand_named(const Command& command, std::string_view word) {
  for (Command* sub : command.subcommands()) {
    if (sub->name() == word || sub->has_alias(word)) return sub;
  }
  return nullptr;
}

// Levenshtein distance over bytes, one row at a time.
[[nodiscard]] std::size_t edit_distance(std::string_view from, std::string_view to) {
  std::vector<std::size_t> row(to.size() + 1);
  for (std::size_t j = 0; j <= to.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= from.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= to.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t replace = diagonal + (from[i - 1] == to[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, replace});
      diagonal = above;
    }
  }
  return row[to.size()];
}

[[nodiscard]] Error unknown_command(const Command& command, std::string_view word) {
  std::string message =
      "unknown command " + text::quote(word) + " for " + text::quote(command.command_path());
  const std::vector<std::string> suggestions = command.suggestions_for(word);
  if (!suggestions.empty()) {
    message.append("\n\nDid you mean this?\n");
    for (const std::string& name : suggestions) message.append("\t").append(name).append("\n");
  }
  return Error(std::move(message));
}

void attach_if_requested(Command& root, Command& request, std::span<const std::string> words) {
  root.add(request);
  const Expected<Lookup> found = root.find(words);
  if (!found || found->command != &request) root.remove(request);
}

[[nodiscard]] std::unexpected<Error> lookup_failure(const Command& root, Error error) {
  root.print("Error: " + error.message() + "\n");
  root.print("Run '" + root.command_path() + " --help' for usage.\n");
  return std::unexpected(std::move(error));
}

[[nodiscard]] std::unexpected<Error> run_failure(const Command& command, Error error) {
  command.print("Error: " + error.message() + "\n");
  command.print(command.usage_text() + "\n");
  return std::unexpected(std::move(error));
}

[[nodiscard]] bool help_requested(const Command& command) {
  const Flag* help = command.flags().find("help");
  return help != nullptr && help->kind() == FlagKind::kBool && help->bool_value();
}

[[nodiscard]] Expected<void> require_flags(const Command& command) {
  const std::vector<std::string> missing = command.flags().missing_required();
  if (missing.empty()) return {};
  std::string names;
  for (const std::string& name : missing) {
    if (!names.empty()) names.append("\", \"");
    names.append(name);
  }
  return fail("required flag(s) \"" + names + "\" not set");
}

// The command found by the lookup, run over the words left for it. The order of the steps is
// what users see: a bad word anywhere wins over --help, and help wins over missing flags.
[[nodiscard]] Expected<void> run_found(Command& command, std::vector<std::string> words) {
  command.ensure_help_flag();
  std::vector<std::string> positional;
  if (command.disable_flag_parsing) {
    positional = std::move(words);
  } else {
    Expected<std::vector<std::string>> parsed = command.flags().parse(words);
    if (!parsed) return run_failure(command, std::move(parsed.error()));
    positional = std::move(*parsed);
  }
  if (help_requested(command) || !command.action) {
    command.help();
    return {};
  }
  if (command.positional) {
    if (Expected<void> accepted = command.positional(command, positional); !accepted) {
      return run_failure(command, std::move(accepted.error()));
    }
  }
  if (Expected<void> complete = require_flags(command); !complete) {
    return run_failure(command, std::move(complete.error()));
  }
  command.action(command, positional);
  return {};
}

}  // namespace

Expected<Lookup> Command::find(std::span<const std::string> words) {
  Command* current = this;
  std::vector<std::string> rest(words.begin(), words.end());
  for (;;) {
    const std::size_t at = first_command_word(*current, rest);
    if (at == kNoWord) break;
    Command* next = subcommand_named(*current, rest[at]);
    if (next == nullptr) break;
    next->state_.called_as_ = rest[at];
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(at));
    current = next;
  }
  // Below the root a word that names no subcommand is a positional word; at the root it can
  // only be a mistyped command.
  if (current->parent() == nullptr && !current->subcommands().empty() && !current->positional) {
    const std::size_t at = first_command_word(*current, rest);
    if (at != kNoWord) return std::unexpected(unknown_command(*current, rest[at]));
  }
  return Lookup{current, std::move(rest)};
}

std::vector<std::string> Command::suggestions_for(std::string_view word) const {
  const std::string lowered_word = text::to_lower(word);
  std::vector<std::string> names;
  for (const Command* sub : subcommands()) {
    if (!sub->is_listed()) continue;
    const std::string lowered_name = text::to_lower(sub->name());
    if (edit_distance(lowered_word, lowered_name) <= kMaxSuggestionDistance ||
        lowered_name.starts_with(lowered_word)) {
      std::string name(sub->name());
      if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
    }
  }
  return names;
}

Expected<void> Command::execute(std::span<const std::string> words, const AddedCommands& added) {
  assert(parent() == nullptr);
  for (Command* command : added.always) add(*command);
  if (added.on_request != nullptr) attach_if_requested(*this, *added.on_request, words);
  Expected<Lookup> found = find(words);
  if (!found) return lookup_failure(*this, std::move(found.error()));
  return run_found(*found->command, std::move(found->rest));
}

}  // namespace orvo::cli
