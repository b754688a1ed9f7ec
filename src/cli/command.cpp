// The command tree, its output operations, and the help and usage texts.
#include "cli/command.hpp"

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdio>

#include "text/quote.hpp"

namespace orvo::cli {
namespace {

constexpr std::size_t kMinNameWidth = 11;

[[nodiscard]] std::string_view trim_end(std::string_view text) noexcept {
  const std::size_t last = text.find_last_not_of(" \t\n\r\v\f");
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

[[nodiscard]] std::string vformat(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  // Measures first: with a null buffer and size 0, vsnprintf returns the length it would write,
  // e.g. 5 for "%d-%d" with 12 and 34; the copy is needed because that call consumes its va_list.
  const int size = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // A formatting error (negative size) or empty output gives an empty string, and the second call
  // is skipped.
  if (size <= 0) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  // vsnprintf writes a terminating NUL, which the string's own terminator has room for.
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

void append_command_list(std::string& out, const Command& command) {
  // Sorts a copy of the pointers, so the tree keeps attach order, which lookups and suggestions
  // use.
  std::vector<const Command*> sorted(command.subcommands().begin(), command.subcommands().end());
  std::ranges::sort(sorted, {}, &Command::name);
  const std::size_t width = command.name_width();
  out.append("\n\nAvailable Commands:");
  for (const Command* sub : sorted) {
    // The help command is not listed (it is never suggested) but is still shown here.
    if (!sub->is_listed() && sub->name() != "help") continue;
    const std::string_view name = sub->name();
    out.append("\n  ").append(name);
    // Pads the name to the column width; with width 11, "run" gets 8 spaces, then one more before
    // its short text.
    out.append(width > name.size() ? width - name.size() : 0, ' ');
    out.append(" ").append(sub->short_text);
  }
}

// For example, parent path "orvo-mesh" and use "agent" give "orvo-mesh agent [flags]" when the
// command has flags; a use that already contains "[flags]" gets no second one.
[[nodiscard]] std::string usage_line(const Command& command) {
  std::string line;
  if (command.parent() != nullptr) line = command.parent()->command_path() + " ";
  line.append(command.use);
  if (!command.flags().empty() && !command.disable_flags_in_use_line &&
      line.find("[flags]") == std::string::npos) {
    line.append(" [flags]");
  }
  return line;
}

}  // namespace

Expected<void> refuse_positional(const Command& command, std::span<const std::string> positional) {
  if (positional.empty()) return {};
  // Only the first positional word is named in the error, however many there are.
  return fail("unknown command " + text::quote(positional.front()) + " for " +
              text::quote(command.command_path()));
}

Command& Command::add(Command& sub) {
  assert(sub.parent() == nullptr && &sub != this);
  // The back link set here is what root(), command_path() and streams() walk upward.
  sub.state_.parent_ = this;
  state_.subcommands_.push_back(&sub);
  return *this;
}

void Command::remove(Command& sub) {
  assert(sub.parent() == this);
  // std::erase drops every entry equal to &sub, so a pointer attached twice leaves the list
  // entirely.
  std::erase(state_.subcommands_, &sub);
  sub.state_.parent_ = nullptr;
}

const Command& Command::root() const noexcept {
  const Command* command = this;
  while (command->parent() != nullptr) command = command->parent();
  return *command;
}

Command& Command::root() noexcept {
  Command* command = this;
  while (command->parent() != nullptr) command = command->parent();
  return *command;
}

std::string_view Command::name() const noexcept {
  const std::string_view use_line = use;
  // A use of "agent --interface X" gives "agent"; a use without a space is the name as a whole.
  return use_line.substr(0, use_line.find(' '));
}

bool Command::has_alias(std::string_view word) const noexcept {
  return std::ranges::find(aliases, word) != aliases.end();
}

std::string_view Command::called_as() const noexcept {
  return state_.called_as_.empty() ? name() : std::string_view(state_.called_as_);
}

std::string Command::command_path() const {
  if (parent() == nullptr) return std::string(name());
  return parent()->command_path() + " " + std::string(name());
}

bool Command::is_listed() const {
  if (hidden || name() == "help") return false;
  // Recursive: a command without an action is listed only when some subcommand below it is listed.
  return static_cast<bool>(action) || has_listed_subcommand();
}

bool Command::has_listed_subcommand() const {
  return std::ranges::any_of(subcommands(), [](const Command* sub) { return sub->is_listed(); });
}

void Command::ensure_help_flag() {
  // Calling it again is harmless: once --help exists, nothing is added.
  if (flags().find("help") != nullptr) return;
  // When another flag already owns -h, the help flag gets no shorthand at all.
  const char shorthand = flags().find_shorthand('h') == nullptr ? 'h' : kNoShorthand;
  flags().add_bool("help", shorthand, false, "help for " + std::string(name()),
                   state_.help_requested_);
}

void Command::set_streams(Streams streams) { state_.streams_ = std::move(streams); }

// Always read from the root, so streams set on a command that is attached below the root are not
// the ones used.
const Streams& Command::streams() const noexcept { return root().state_.streams_; }

void Command::print(std::string_view text) const { streams().err(text); }

void Command::printf(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  print(text);
}

std::string Command::help_text() const {
  std::string out(trim_end(long_text.empty() ? short_text : long_text));
  if (!out.empty()) out.append("\n\n");
  // A command with neither an action nor subcommands shows only its text, with no usage block.
  if (action || !subcommands().empty()) out.append(usage_text());
  return out;
}

void Command::help() const { streams().out(help_text()); }

std::string Command::usage_text() const {
  // Computed once because the check walks the whole subtree and its result is needed twice below.
  const bool listed_subcommands = has_listed_subcommand();
  std::string out = "Usage:";
  if (action) out.append("\n  ").append(usage_line(*this));
  if (listed_subcommands) {
    out.append("\n  ").append(command_path()).append(" [command]");
    append_command_list(out, *this);
  }
  // The table's trailing white space is trimmed so that the text ends with exactly the one line
  // break appended below.
  if (!flags().empty()) out.append("\n\nFlags:\n").append(trim_end(flags().table()));
  if (listed_subcommands) {
    out.append("\n\nUse \"").append(command_path());
    out.append(" [command] --help\" for more information about a command.");
  }
  out.append("\n");
  return out;
}

std::size_t Command::name_width() const {
  // Starts at the floor, so the name column is never narrower than 11 even for short names.
  std::size_t width = kMinNameWidth;
  for (const Command* sub : subcommands()) width = std::max(width, sub->name().size());
  return width;
}

}  // namespace orvo::cli
