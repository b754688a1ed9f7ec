// A command tree built exactly like the product's (orvo-benchmark, network, client, server and
// their flags), with recording actions, and the help and completion commands every run attaches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/standard_commands.hpp"

namespace orvo::cli::testing {

inline constexpr const char* kRootLong =
    "orvo-benchmark is a command-line utility that wraps common\n"
    "benchmarking tools to measure server performance. It is used by\n"
    "Varnoth Tellarin(R) to perform intra-cluster node\n"
    "benchmarks.\n"
    "\n"
    "Run it only against nodes that you are allowed to load.";

inline constexpr const char* kBashLong =
    "Generate the autocompletion script for the bash shell.\n"
    "\n"
    "This script depends on the 'bash-completion' package.\n"
    "If it is not installed already, you can install it via your OS's package manager.\n"
    "\n"
    "To load completions in your current shell session:\n"
    "\n"
    "\tsource <(orvo-benchmark completion bash)\n"
    "\n"
    "To load completions for every new session, execute once:\n"
    "\n"
    "#### Linux:\n"
    "\n"
    "\torvo-benchmark completion bash > /etc/bash_completion.d/orvo-benchmark\n"
    "\n"
    "#### macOS:\n"
    "\n"
    "\torvo-benchmark completion bash > $(brew --prefix)/etc/bash_completion.d/orvo-benchmark\n"
    "\n"
    "You will need to start a new shell for this setup to take effect.\n";

inline constexpr const char* kZshLong =
    "Generate the autocompletion script for the zsh shell.\n"
    "\n"
    "If shell completion is not already enabled in your environment you will need\n"
    "to enable it.  You can execute the following once:\n"
    "\n"
    "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n"
    "\n"
    "To load completions in your current shell session:\n"
    "\n"
    "\tsource <(orvo-benchmark completion zsh)\n"
    "\n"
    "To load completions for every new session, execute once:\n"
    "\n"
    "#### Linux:\n"
    "\n"
    "\torvo-benchmark completion zsh > \"${fpath[1]}/_orvo-benchmark\"\n"
    "\n"
    "#### macOS:\n"
    "\n"
    "\torvo-benchmark completion zsh > $(brew --prefix)/share/zsh/site-functions/_orvo-benchmark\n"
    "\n"
    "You will need to start a new shell for this setup to take effect.\n";

inline constexpr const char* kFishLong =
    "Generate the autocompletion script for the fish shell.\n"
    "\n"
    "To load completions in your current shell session:\n"
    "\n"
    "\torvo-benchmark completion fish | source\n"
    "\n"
    "To load completions for every new session, execute once:\n"
    "\n"
    "\torvo-benchmark completion fish > ~/.config/fish/completions/orvo-benchmark.fish\n"
    "\n"
    "You will need to start a new shell for this setup to take effect.\n";

inline constexpr const char* kPowershellLong =
    "Generate the autocompletion script for powershell.\n"
    "\n"
    "To load completions in your current shell session:\n"
    "\n"
    "\torvo-benchmark completion powershell | Out-String | Invoke-Expression\n"
    "\n"
    "To load completions for every new session, add the output of the above command\n"
    "to your powershell profile.\n";

inline constexpr const char* kHelpLong =
    "Help provides help for any command in the application.\n"
    "Simply type orvo-benchmark help [path to command] for full details.";

// One call of an action, with the settings as the action saw them.
struct Call {
  std::string path{};
  std::vector<std::string> positional{};
  std::string host{};
  std::int64_t port = 0;
  std::uint64_t duration = 0;
  bool json_output = false;
  bool no_print_port = false;

  bool operator==(const Call&) const = default;
};

// What a process running the tree would show: both streams as Execute leaves them (the
// returned error written once more), the exit status, and the actions called.
struct Outcome {
  std::string out;
  std::string err;
  int status = 0;
  std::vector<Call> calls;
};

class ProductTree {
 public:
  ProductTree();
  ProductTree(const ProductTree&) = delete;
  ProductTree& operator=(const ProductTree&) = delete;

  // Runs the root over `words` as Execute would; call once per tree.
  Outcome run(const std::vector<std::string>& words);

  // The settings, as the product's program-wide variables.
  std::string host{};
  std::int64_t port = -7;
  std::uint64_t duration = 77;
  bool json_output = true;
  bool no_print_port = true;

 private:
  Action recorder();

 public:
  Command root{.use = "orvo-benchmark",
               .short_text = "CLI tool for benchmarking server performance",
               .long_text = kRootLong};
  Command network{
      .use = "network",
      .short_text = "Network benchmark client",
      .long_text =
          "The network command provides subcommands for running network benchmarks using iperf3."};
  Command client{.use = "client",
                 .short_text = "Run iperf3 client",
                 .long_text =
                     "This command runs an iperf3 client to connect to a server and "
                     "perform network benchmarks.\nIt requires the server to be running "
                     "and listening on the specified host and port.",
                 .action = recorder()};
  Command server{.use = "server",
                 .short_text = "Run iperf3 server",
                 .long_text =
                     "This command starts an iperf3 server on a random available TCP "
                     "port.\nIt listens for incoming connections and runs benchmarks "
                     "against clients.",
                 .action = recorder()};

  // The commands every run adds: the layer's own.
  StandardCommands standard{"orvo-benchmark"};

 private:
  std::string out_;
  std::string err_;
  std::vector<Call> calls_;
};

}  // namespace orvo::cli::testing
