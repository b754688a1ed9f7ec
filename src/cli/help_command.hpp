// The help command's work: showing the help of the command that its words name.
#pragma once

#include <span>
#include <string>

#include "cli/command.hpp"

namespace orvo::cli {

// The words of a help topic as the unknown-topic line shows them: "[`foo` `bar`]", a word that
// holds a backquote, a control character other than tab or bytes that are not valid UTF-8 in
// its quoted form instead of backquotes.
[[nodiscard]] std::string help_topic(std::span<const std::string> words);

// The action of the help command: resolves `words` from the root of its tree as a run does and
// shows the help of the command found (giving it its help flag first). When the words name no
// command it writes "Unknown help topic <topic>" and the root's usage text to the error sink;
// that is no error, so nothing comes back.
void show_help_topic(Command& help, std::span<const std::string> words);

}  // namespace orvo::cli
