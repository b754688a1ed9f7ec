// The commands that the layer adds to every run: help, completion with its four shells, and the
// hidden request command that the completion scripts call.
#pragma once

#include "cli/command.hpp"

namespace orvo::cli {

// Owns the added commands; hand added() to the root's execute(). The texts name `program`, the
// root's name; the scripts take the name from the root they are run under. Neither copied nor
// moved, as the tree links commands by address. The commands exist for one run: make the set
// for the run, and its end detaches them from the tree, which must still exist then.
class StandardCommands {
 public:
  explicit StandardCommands(std::string_view program);
  ~StandardCommands();
  StandardCommands(const StandardCommands&) = delete;
  StandardCommands& operator=(const StandardCommands&) = delete;

  // help, then completion, attached always; the request command when the words name it.
  [[nodiscard]] AddedCommands added();

  Command help;        // "help [command]": shows the help of a command path
  Command completion;  // shows its help; its subcommands write the scripts
  Command bash;        // no " [flags]" in its usage line
  Command zsh;
  Command fish;
  Command powershell;
  Command request;  // "__complete", alias "__completeNoDesc"; hidden, takes its words unparsed

 private:
  bool no_descriptions_ = false;  // --no-descriptions of whichever shell runs
};

}  // namespace orvo::cli
