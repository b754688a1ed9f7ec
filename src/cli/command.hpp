// A command of the tree: its texts, action, flags and subcommands; its help and usage; the run
// that resolves words to a command and carries it out.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/flags.hpp"
#include "cli/streams.hpp"

namespace orvo::cli {

struct Command;

// What a command does when it runs: it gets the command and the positional words left after its
// flags were parsed. It reports failures itself; nothing comes back to the layer.
using Action = std::function<void(Command& command, std::span<const std::string> positional)>;

// A rule for the positional words of a command, checked after help and before required flags.
using PositionalRule =
    std::function<Expected<void>(const Command& command, std::span<const std::string> positional)>;

// A PositionalRule that refuses any positional word: `unknown command "<word>" for "<path>"`.
[[nodiscard]] Expected<void> refuse_positional(const Command& command,
                                               std::span<const std::string> positional);

// The outcome of resolving words to a command: the command and the words left for it.
struct Lookup {
  Command* command = nullptr;
  std::vector<std::string> rest{};
};

// Commands the layer attaches to the root at the start of a run (the help and completion
// commands). `always` are attached in order; `on_request` only when the words resolve to it,
// since a hidden request command must not change what any other run sees.
struct AddedCommands {
  std::vector<Command*> always{};
  Command* on_request = nullptr;
};

// The tree's links and per-run state, reachable only by Command; keeps Command an aggregate so
// that a tree reads as data: Command client{.use = "client", .short_text = ..., .action = ...}.
class CommandState {
 public:
  CommandState() = default;
  CommandState(const CommandState&) = delete;
  CommandState& operator=(const CommandState&) = delete;

 private:
  friend struct Command;
  Command* parent_ = nullptr;
  std::vector<Command*> subcommands_;
  FlagSet flags_;
  bool help_requested_ = false;
  std::string called_as_;
  Streams streams_;
};

// A command. It is neither copied nor moved: the tree links commands by address, so every
// command must stay where it is and outlive the tree it is attached to. Subcommands are not
// owned. Not thread-safe: build and run a tree on one thread; after the run, prints may come
// from any thread as long as the tree is not changed.
struct Command {
  std::string use{};                       // use line; its first word is the command's name
  std::string short_text{};                // one line, shown in the parent's list of commands
  std::string long_text{};                 // shown at the top of the command's help
  Action action{};                         // none: running the command shows its help
  bool hidden = false;                     // hidden commands are never listed nor suggested
  std::vector<std::string> aliases{};      // other names the lookup accepts
  PositionalRule positional{};             // none: any positional words are accepted
  bool disable_flag_parsing = false;       // every word reaches the action untouched
  bool disable_flags_in_use_line = false;  // no " [flags]" after the usage line

  // Tree. add() attaches `sub` (which must not be attached yet) after the earlier subcommands
  // and returns this command, so that attaching reads in order: network.add(client).add(server).
  Command& add(Command& sub);
  void remove(Command& sub);
  [[nodiscard]] Command* parent() const noexcept { return state_.parent_; }
  [[nodiscard]] std::span<Command* const> subcommands() const noexcept {
    return state_.subcommands_;
  }
  [[nodiscard]] const Command& root() const noexcept;
  [[nodiscard]] Command& root() noexcept;
  [[nodiscard]] std::string_view name() const noexcept;
  [[nodiscard]] bool has_alias(std::string_view word) const noexcept;
  // The word by which the latest lookup reached this command: its name or one of its aliases.
  // The name when no lookup reached it.
  [[nodiscard]] std::string_view called_as() const noexcept;
  // The names from the root down to this command, joined by spaces.
  [[nodiscard]] std::string command_path() const;
  // Listed: not hidden, not named "help", and with an action or a listed subcommand.
  [[nodiscard]] bool is_listed() const;
  [[nodiscard]] bool has_listed_subcommand() const;

  // Flags. The help flag (--help, -h unless another flag took "h", "help for <name>") is added
  // by ensure_help_flag(), which a run calls for the command that runs, and which the help
  // command calls for the command whose help it shows.
  [[nodiscard]] FlagSet& flags() noexcept { return state_.flags_; }
  [[nodiscard]] const FlagSet& flags() const noexcept { return state_.flags_; }
  void ensure_help_flag();

  // Output. Streams are kept by the root and shared by the whole tree; the default writes to
  // file descriptors 1 and 2 unbuffered. Each print is one call to the sink.
  void set_streams(Streams streams);
  [[nodiscard]] const Streams& streams() const noexcept;
  // A command's own prints are diagnostics: they go to the error sink (Streams::err), which is
  // standard error by default.
  void print(std::string_view text) const;
  // Writes the operands joined by single spaces and a line break, to the error sink. Texts
  // are written as they are, an Error as its message, numbers in decimal, bools as true/false.
  template <class... Operands>
  void println(const Operands&... operands) const;
  // printf-style formatting, to the error sink.
  [[gnu::format(printf, 2, 3)]] void printf(const char* format, ...) const;

  // Help: the long text (or the short text when the long text is empty) without trailing white
  // space, a line break and an empty line; then the usage text. help() writes it to the
  // output sink (Streams::out), standard output by default.
  [[nodiscard]] std::string help_text() const;
  void help() const;
  // The usage text: usage line, list of commands, flag table, the "Use ..." hint. Ends with
  // one line break.
  [[nodiscard]] std::string usage_text() const;
  // Longest name among the subcommands, or 11 when that is smaller: the name column's width.
  [[nodiscard]] std::size_t name_width() const;

  // Resolves `words` to a command below this one. The walk skips flags and the word after a
  // flag that may take a value (judged by each command's flags at the time of the walk). Fails
  // only when it ends at a root that has subcommands and no positional rule while a command
  // word is left: `unknown command "<word>" for "<path>"` and the suggestion block.
  [[nodiscard]] Expected<Lookup> find(std::span<const std::string> words);
  // Names of the listed subcommands that `word` might have meant, in attach order: within
  // edit distance 2 of the word or beginning with it, both compared in lower case.
  [[nodiscard]] std::vector<std::string> suggestions_for(std::string_view word) const;

  // Runs this root command over `words`: attaches `added`, resolves the words, then for the
  // command found: help flag, flags parsed (the first bad word fails), help if asked for or if
  // the command has no action, the positional rule, required flags, the action. Help and
  // successful runs return a value. A failure has already been printed to the error sink
  // ("Error: <text>" and either the "Run '... --help' for usage." line or the usage text and an
  // empty line) and comes back as the Error whose text the caller prints once more.
  [[nodiscard]] Expected<void> execute(std::span<const std::string> words,
                                       const AddedCommands& added = {});

  CommandState state_{};  // internal; not for users of the tree

 private:
  static void append_operand(std::string& line, std::string_view text) { line.append(text); }
  // Without this, a string literal would take the standard conversion to bool over string_view.
  static void append_operand(std::string& line, const char* text) { line.append(text); }
  static void append_operand(std::string& line, const Error& error) {
    line.append(error.message());
  }
  static void append_operand(std::string& line, bool value) {
    line.append(value ? "true" : "false");
  }
  template <std::integral Integer>
    requires(!std::same_as<Integer, bool>)
  static void append_operand(std::string& line, Integer value) {
    line.append(std::to_string(value));
  }
};

template <class... Operands>
void Command::println(const Operands&... operands) const {
  std::string line;
  std::size_t index = 0;
  ((index++ == 0 ? void() : line.push_back(' '), append_operand(line, operands)), ...);
  line.push_back('\n');
  print(line);
}

}  // namespace orvo::cli
