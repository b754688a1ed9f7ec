// Showing the help of a command path, and the unknown-topic report.
#include "cli/help_command.hpp"

#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace orvo::cli {
namespace {

// Backquotes cannot escape anything, so a word is backquoted only when it shows as it is.
[[nodiscard]] bool can_backquote(std::string_view word) {
  while (!word.empty()) {
    const text::Decoded decoded = text::decode_utf8(word);
    const char32_t rune = decoded.rune;
    if (!decoded.valid || rune == U'`') return false;
    const bool control = (rune < 0x20 && rune != U'\t') || (rune >= 0x7F && rune <= 0x9F);
    if (control) return false;
    word.remove_prefix(decoded.size);
  }
  return true;
}

}  // namespace

std::string help_topic(std::span<const std::string> words) {
  std::string topic = "[";
  for (const std::string& word : words) {
    if (topic.size() > 1) topic.push_back(' ');
    if (can_backquote(word)) {
      topic.append("`").append(word).append("`");
    } else {
      topic.append(text::quote(word));
    }
  }
  topic.push_back(']');
  return topic;
}

void show_help_topic(Command& help, std::span<const std::string> words) {
  Command& root = help.root();
  Expected<Lookup> found = root.find(words);
  if (!found) {
    // The root has not run in this process, so it has no help flag and its usage text no
    // Flags section.
    help.print("Unknown help topic " + help_topic(words) + "\n");
    help.print(root.usage_text());
    return;
  }
  found->command->ensure_help_flag();
  found->command->help();
}

}  // namespace orvo::cli
