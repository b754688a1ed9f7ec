// The built binary's help, usage and command-line errors, byte for byte: standard output,
// standard error and exit status of each rendering, as one table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/run_process.hpp"

namespace orvo::testing {
namespace {

using Words = std::vector<std::string>;

const std::string kRootUsage = R"(Usage:
  orvo-benchmark [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  help        Help about any command
  network     Network benchmark client

Flags:
  -h, --help   help for orvo-benchmark

Use "orvo-benchmark [command] --help" for more information about a command.
)";

const std::string kRootHelp = R"(orvo-benchmark is a command-line utility that wraps common
benchmarking tools to measure server performance. It is used by
Varnoth Tellarin(R) to perform intra-cluster node
benchmarks.

It needs iperf3 on PATH; see 'orvo-benchmark network --help' for the benchmarks.

)" + kRootUsage;

const std::string kNetworkUsage = R"(Usage:
  orvo-benchmark network [command]

Available Commands:
  client      Run iperf3 client
  server      Run iperf3 server

Flags:
  -h, --help   help for network

Use "orvo-benchmark network [command] --help" for more information about a command.
)";

const std::string kNetworkHelp =
    "The network command provides subcommands for running network benchmarks using iperf3.\n\n" +
    kNetworkUsage;

const std::string kClientUsage = R"(Usage:
  orvo-benchmark network client [flags]

Flags:
  -d, --duration uint   Duration of the test in seconds (default 5)
  -h, --help            help for client
  -H, --host string     Server hostname or IP address (default "localhost")
  -j, --json            Output results in JSON format
  -p, --port int        Server port number
)";

const std::string kClientHelp =
    R"(This command runs an iperf3 client to connect to a server and perform network benchmarks.
It requires the server to be running and listening on the specified host and port.

)" + kClientUsage;

const std::string kServerHelp =
    R"(This command starts an iperf3 server on a random available TCP port.
It listens for incoming connections and runs benchmarks against clients.

Usage:
  orvo-benchmark network server [flags]

Flags:
  -h, --help            help for server
  -j, --json            Output results in JSON format
  -n, --no-print-port   Do not print the port number to stdout
  -p, --port int        Port to run the server on (0 for random port)
)";

const std::string kCompletionHelp =
    R"(Generate the autocompletion script for orvo-benchmark for the specified shell.
See each sub-command's help for details on how to use the generated script.

Usage:
  orvo-benchmark completion [command]

Available Commands:
  bash        Generate the autocompletion script for bash
  fish        Generate the autocompletion script for fish
  powershell  Generate the autocompletion script for powershell
  zsh         Generate the autocompletion script for zsh

Flags:
  -h, --help   help for completion

Use "orvo-benchmark completion [command] --help" for more information about a command.
)";

const std::string kBashUsage = R"(Usage:
  orvo-benchmark completion bash

Flags:
  -h, --help              help for bash
      --no-descriptions   disable completion descriptions
)";

const std::string kBashHelp = R"(Generate the autocompletion script for the bash shell.

This script depends on the 'bash-completion' package.
If it is not installed already, you can install it via your OS's package manager.

To load completions in your current shell session:

	source <(orvo-benchmark completion bash)

To load completions for every new session, execute once:

#### Linux:

	orvo-benchmark completion bash > /etc/bash_completion.d/orvo-benchmark

#### macOS:

	orvo-benchmark completion bash > $(brew --prefix)/etc/bash_completion.d/orvo-benchmark

You will need to start a new shell for this setup to take effect.

)" + kBashUsage;

const std::string kZshHelp = R"(Generate the autocompletion script for the zsh shell.

If shell completion is not already enabled in your environment you will need
to enable it.  You can execute the following once:

	echo "autoload -U compinit; compinit" >> ~/.zshrc

To load completions in your current shell session:

	source <(orvo-benchmark completion zsh)

To load completions for every new session, execute once:

#### Linux:

	orvo-benchmark completion zsh > "${fpath[1]}/_orvo-benchmark"

#### macOS:

	orvo-benchmark completion zsh > $(brew --prefix)/share/zsh/site-functions/_orvo-benchmark

You will need to start a new shell for this setup to take effect.

Usage:
  orvo-benchmark completion zsh [flags]

Flags:
  -h, --help              help for zsh
      --no-descriptions   disable completion descriptions
)";

const std::string kFishHelp = R"(Generate the autocompletion script for the fish shell.

To load completions in your current shell session:

	orvo-benchmark completion fish | source

To load completions for every new session, execute once:

	orvo-benchmark completion fish > ~/.config/fish/completions/orvo-benchmark.fish

You will need to start a new shell for this setup to take effect.

Usage:
  orvo-benchmark completion fish [flags]

Flags:
  -h, --help              help for fish
      --no-descriptions   disable completion descriptions
)";

const std::string kPowershellHelp = R"(Generate the autocompletion script for powershell.

To load completions in your current shell session:

	orvo-benchmark completion powershell | Out-String | Invoke-Expression

To load completions for every new session, add the output of the above command
to your powershell profile.

Usage:
  orvo-benchmark completion powershell [flags]

Flags:
  -h, --help              help for powershell
      --no-descriptions   disable completion descriptions
)";

const std::string kHelpHelp = R"(Help provides help for any command in the application.
Simply type orvo-benchmark help [path to command] for full details.

Usage:
  orvo-benchmark help [command] [flags]

Flags:
  -h, --help   help for help
)";

// The root's usage text when the root has not run: no help flag, so no Flags section.
const std::string kRootUsageWithoutFlags = R"(Usage:
  orvo-benchmark [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  help        Help about any command
  network     Network benchmark client

Use "orvo-benchmark [command] --help" for more information about a command.
)";

struct Golden {
  Words args;
  std::string out;
  std::string err;
  int status;
};

Golden help(Words args, const std::string& text) { return {std::move(args), text, "", 0}; }

// "Error: ", the message, the "Run" line; then Execute's repetition of the message.
Golden lookup_failure(Words args, const std::string& message) {
  return {std::move(args), "",
          "Error: " + message + "\nRun 'orvo-benchmark --help' for usage.\n" + message + "\n", 1};
}

// "Error: ", the message, the usage text and an empty line; then Execute's repetition.
Golden run_failure(Words args, const std::string& message, const std::string& usage) {
  return {std::move(args), "", "Error: " + message + "\n" + usage + "\n" + message + "\n", 1};
}

std::string joined(const Words& words) {
  std::string text;
  for (const std::string& word : words) text.append("[").append(word).append("]");
  return text;
}

TEST(CommandLine, MatchesEveryGoldenRendering) {
  const Words client = {"network", "client"};
  const auto at_client = [&](const Words& more) {
    Words words = client;
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  const std::vector<Golden> cases = {
      // Help of the root, through every road to it.
      help({}, kRootHelp),
      help({"-h"}, kRootHelp),
      help({"--help"}, kRootHelp),
      help({"help"}, kRootHelp),
      help({"-h", "network"}, kRootHelp),
      help({"--", "network"}, kRootHelp),
      // network: alone, asked, or with a word that names no subcommand.
      help({"network"}, kNetworkHelp),
      help({"network", "--help"}, kNetworkHelp),
      help({"network", "foo"}, kNetworkHelp),
      help({"network", "-h", "client"}, kNetworkHelp),
      help({"help", "network"}, kNetworkHelp),
      help({"help", "network", "foo"}, kNetworkHelp),
      // client and server: help wins over the required flags.
      help(at_client({"-h"}), kClientHelp),
      help(at_client({"--help"}), kClientHelp),
      help({"help", "network", "client"}, kClientHelp),
      help({"network", "server", "-h"}, kServerHelp),
      help({"help", "network", "server"}, kServerHelp),
      // The added commands.
      help({"completion"}, kCompletionHelp),
      help({"completion", "foo"}, kCompletionHelp),
      help({"completion", "bash", "-h"}, kBashHelp),
      help({"completion", "zsh", "--help"}, kZshHelp),
      help({"completion", "fish", "-h"}, kFishHelp),
      help({"help", "completion", "powershell"}, kPowershellHelp),
      help({"help", "-h"}, kHelpHelp),
      // An unknown help topic is no error.
      {{"help", "foo"}, "", "Unknown help topic [`foo`]\n" + kRootUsageWithoutFlags, 0},
      {{"help", "foo", "bar"},
       "",
       "Unknown help topic [`foo` `bar`]\n" + kRootUsageWithoutFlags,
       0},
      {{"help", "a`b", "c\x01"},
       "",
       "Unknown help topic [\"a`b\" \"c\\x01\"]\n" + kRootUsageWithoutFlags,
       0},
      // Lookup failures at the root, with and without suggestions.
      lookup_failure({"netwrk"},
                     "unknown command \"netwrk\" for \"orvo-benchmark\"\n\nDid you mean this?\n"
                     "\tnetwork\n"),
      lookup_failure({"NETWORK"},
                     "unknown command \"NETWORK\" for \"orvo-benchmark\"\n\nDid you mean this?\n"
                     "\tnetwork\n"),
      lookup_failure({"comp"},
                     "unknown command \"comp\" for \"orvo-benchmark\"\n\nDid you mean this?\n"
                     "\tcompletion\n"),
      lookup_failure({"foo"}, R"(unknown command "foo" for "orvo-benchmark")"),
      lookup_failure({"foo", "--help"}, R"(unknown command "foo" for "orvo-benchmark")"),
      lookup_failure({"hel"}, R"(unknown command "hel" for "orvo-benchmark")"),
      lookup_failure({"--json", "network", "client"},
                     R"(unknown command "client" for "orvo-benchmark")"),
      lookup_failure({"a\tb\xff"}, R"(unknown command "a\tb\xff" for "orvo-benchmark")"),
      // Run failures: every row of the error table.
      run_failure(client, R"(required flag(s) "host", "port" not set)", kClientUsage),
      run_failure(at_client({"--port", "600"}), R"(required flag(s) "host" not set)", kClientUsage),
      run_failure({"--json"}, "unknown flag: --json", kRootUsage),
      run_failure({"--version"}, "unknown flag: --version", kRootUsage),
      run_failure(at_client({"--foo=1", "--help"}), "unknown flag: --foo", kClientUsage),
      run_failure(at_client({"--help", "--foo"}), "unknown flag: --foo", kClientUsage),
      run_failure(at_client({"-jx"}), "unknown shorthand flag: 'x' in -x", kClientUsage),
      run_failure(at_client({"-xj"}), "unknown shorthand flag: 'x' in -xj", kClientUsage),
      run_failure(at_client({"--host", "h", "--port"}), "flag needs an argument: --port",
                  kClientUsage),
      run_failure(at_client({"--host", "h", "-p"}), "flag needs an argument: 'p' in -p",
                  kClientUsage),
      run_failure(at_client({"---port", "600"}), "bad flag syntax: ---port", kClientUsage),
      run_failure(
          at_client({"--port", "abc"}),
          R"(invalid argument "abc" for "-p, --port" flag: cannot read "abc" as int: invalid syntax)",
          kClientUsage),
      run_failure(
          at_client({"--port", "--json"}),
          R"(invalid argument "--json" for "-p, --port" flag: cannot read "--json" as int: invalid syntax)",
          kClientUsage),
      run_failure(
          at_client({"-p99999999999999999999"}),
          R"(invalid argument "99999999999999999999" for "-p, --port" flag: cannot read "99999999999999999999" as int: value out of range)",
          kClientUsage),
      run_failure(
          at_client({"--duration", "-1"}),
          R"(invalid argument "-1" for "-d, --duration" flag: cannot read "-1" as uint: invalid syntax)",
          kClientUsage),
      run_failure(
          at_client({"--json=maybe"}),
          R"(invalid argument "maybe" for "-j, --json" flag: cannot read "maybe" as bool: invalid syntax)",
          kClientUsage),
      run_failure({"completion", "bash", "foo"},
                  R"(unknown command "foo" for "orvo-benchmark completion bash")", kBashUsage),
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const Outcome outcome = run_tool(c.args);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.status, c.status);
  }
}

}  // namespace
}  // namespace orvo::testing
