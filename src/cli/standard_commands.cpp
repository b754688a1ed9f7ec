// The help and completion commands, their texts and flags, and the completion request command.
#include "cli/standard_commands.hpp"

#include <string>

#include "cli/completion.hpp"
#include "cli/completion_scripts.hpp"
#include "cli/help_command.hpp"

namespace orvo::cli {
namespace {

// Builds the help command's long text around the program name; with "app" its second sentence
// reads "Simply type app help [path to command] for full details."
[[nodiscard]] std::string help_long(const std::string& program) {
  return "Help provides help for any command in the application.\nSimply type " + program +
         " help [path to command] for full details.";
}

// The completion parent's long text; it names the program once and ends in a newline, unlike the
// help text.
[[nodiscard]] std::string completion_long(const std::string& program) {
  return "Generate the autocompletion script for " + program +
         " for the specified shell.\n"
         "See each sub-command's help for details on how to use the generated script.\n";
}

// The program name `p` appears four times: in the source line, in both install commands, and as
// the file name under bash_completion.d.
[[nodiscard]] std::string bash_long(const std::string& p) {
  return "Generate the autocompletion script for the bash shell.\n"
         "\n"
         "This script depends on the 'bash-completion' package.\n"
         "If it is not installed already, you can install it via your OS's package manager.\n"
         "\n"
         "To load completions in your current shell session:\n"
         "\n"
         "\tsource <(" +
         p +
         " completion bash)\n"
         "\n"
         "To load completions for every new session, execute once:\n"
         "\n"
         "#### Linux:\n"
         "\n"
         "\t" +
         p + " completion bash > /etc/bash_completion.d/" + p +
         "\n"
         "\n"
         "#### macOS:\n"
         "\n"
         "\t" +
         p + " completion bash > $(brew --prefix)/etc/bash_completion.d/" + p +
         "\n"
         "\n"
         "You will need to start a new shell for this setup to take effect.\n";
}

// The installed file is `_` followed by the program name; for "app" that is `_app` in the first
// fpath directory or in site-functions.
[[nodiscard]] std::string zsh_long(const std::string& p) {
  return "Generate the autocompletion script for the zsh shell.\n"
         "\n"
         "If shell completion is not already enabled in your environment you will need\n"
         "to enable it.  You can execute the following once:\n"
         "\n"
         "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n"
         "\n"
         "To load completions in your current shell session:\n"
         "\n"
         "\tsource <(" +
         p +
         " completion zsh)\n"
         "\n"
         "To load completions for every new session, execute once:\n"
         "\n"
         "#### Linux:\n"
         "\n"
         "\t" +
         p + " completion zsh > \"${fpath[1]}/_" + p +
         "\"\n"
         "\n"
         "#### macOS:\n"
         "\n"
         "\t" +
         p + " completion zsh > $(brew --prefix)/share/zsh/site-functions/_" + p +
         "\n"
         "\n"
         "You will need to start a new shell for this setup to take effect.\n";
}

// The program name appears in both commands and as the script's file name with `.fish` added.
[[nodiscard]] std::string fish_long(const std::string& p) {
  return "Generate the autocompletion script for the fish shell.\n"
         "\n"
         "To load completions in your current shell session:\n"
         "\n"
         "\t" +
         p +
         " completion fish | source\n"
         "\n"
         "To load completions for every new session, execute once:\n"
         "\n"
         "\t" +
         p + " completion fish > ~/.config/fish/completions/" + p +
         ".fish\n"
         "\n"
         "You will need to start a new shell for this setup to take effect.\n";
}

// Unlike the other shells, there is no per-session file: the user adds the loading command's
// output to the profile.
[[nodiscard]] std::string powershell_long(const std::string& p) {
  return "Generate the autocompletion script for powershell.\n"
         "\n"
         "To load completions in your current shell session:\n"
         "\n"
         "\t" +
         p +
         " completion powershell | Out-String | Invoke-Expression\n"
         "\n"
         "To load completions for every new session, add the output of the above command\n"
         "to your powershell profile.\n";
}

// A shell command without a no-descriptions flag, or with it false, gets a script with
// descriptions. The script is written to `out`, and it uses the root's name, not the name given to
// the constructor.
void write_script(Command& command, Shell shell) {
  const Flag* no_descriptions = command.flags().find("no-descriptions");
  const bool with_descriptions = no_descriptions == nullptr || !no_descriptions->bool_value();
  command.streams().out(completion_script(shell, command.root().name(), with_descriptions));
}

// One instantiation per shell gives each subcommand a plain function as its action. Positional
// words are ignored here because refuse_positional already turned them away.
template <Shell kShell>
void write_script_action(Command& command, std::span<const std::string> /*positional*/) {
  write_script(command, kShell);
}

}  // namespace

// Each text function takes its own std::string copy of the view. The request command is hidden,
// answers to an alias too, and gets its words unparsed so that flag-like words reach
// answer_completion_request unchanged.
StandardCommands::StandardCommands(std::string_view program_name)
    : help{.use = "help [command]",
           .short_text = "Help about any command",
           .long_text = help_long(std::string(program_name)),
           .action = show_help_topic},
      completion{.use = "completion",
                 .short_text = "Generate the autocompletion script for the specified shell",
                 .long_text = completion_long(std::string(program_name))},
      bash{.use = "bash",
           .short_text = "Generate the autocompletion script for bash",
           .long_text = bash_long(std::string(program_name)),
           .action = write_script_action<Shell::kBash>,
           .positional = refuse_positional,
           .disable_flags_in_use_line = true},
      zsh{.use = "zsh",
          .short_text = "Generate the autocompletion script for zsh",
          .long_text = zsh_long(std::string(program_name)),
          .action = write_script_action<Shell::kZsh>,
          .positional = refuse_positional},
      fish{.use = "fish",
           .short_text = "Generate the autocompletion script for fish",
           .long_text = fish_long(std::string(program_name)),
           .action = write_script_action<Shell::kFish>,
           .positional = refuse_positional},
      powershell{.use = "powershell",
                 .short_text = "Generate the autocompletion script for powershell",
                 .long_text = powershell_long(std::string(program_name)),
                 .action = write_script_action<Shell::kPowershell>,
                 .positional = refuse_positional},
      request{.use = std::string(kCompletionRequest),
              .short_text = "Answer a completion script: the candidates for the last word",
              .action = answer_completion_request,
              .hidden = true,
              .aliases = {std::string(kNoDescriptionsRequest)},
              .disable_flag_parsing = true} {
  // Each shell gets its own no-descriptions flag, but all four write into the same
  // no_descriptions_ field. Each shell is then attached under completion, so all four exist only
  // as its children.
  for (Command* shell : {&bash, &zsh, &fish, &powershell}) {
    shell->flags().add_bool("no-descriptions", kNoShorthand, false,
                            "disable completion descriptions", no_descriptions_);
    completion.add(*shell);
  }
}

// The shells hang under completion, which is a member too, so only help, completion and request
// can be attached to an outside tree.
StandardCommands::~StandardCommands() {
  // No tree may keep pointing at commands that are gone.
  for (Command* command : {&help, &completion, &request}) {
    // request is attached only when the words name it, so a command with no parent is skipped.
    if (Command* parent = command->parent()) parent->remove(*command);
  }
}

// The pointers point into this object, so the result is usable only while the object lives.
AddedCommands StandardCommands::added() {
  return {.always = {&help, &completion}, .on_request = &request};
}

}  // namespace orvo::cli
