// The built binary's help, usage and command-line errors, byte for byte: standard output,
// standard error and exit status of each rendering, as one table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/golden_runs.hpp"
#include "support/process.hpp"
#include "support/source_tree.hpp"

namespace orvo::testing {
namespace {

// Every rendering is one row of a single table, so a new help text, usage text or error is added
// as a row, not as a new test. Each row is checked on standard output, standard error and exit
// status.
TEST(CommandLine, MatchesEveryGoldenRendering) {
  // Golden texts are read once and shared by every row that expects them. root_usage_without_flags
  // follows an unknown help topic; root_usage follows a flag error at the root.
  const std::string root_help = golden("root_help.txt");
  const std::string root_usage = golden("root_usage.txt");
  const std::string root_usage_without_flags = golden("root_usage_without_flags.txt");
  const std::string network_help = golden("network_help.txt");
  const std::string client_help = golden("network_client_help.txt");
  const std::string client_usage = golden("network_client_usage.txt");
  const std::string server_help = golden("network_server_help.txt");
  // bash_usage is the usage expected after an unknown word given to completion bash.
  const std::string bash_usage = golden("completion_bash_usage.txt");
  // The shared start of every client row.
  const Words client = {"network", "client"};
  // Returns a fresh copy of client with more appended, so client itself stays the same across
  // rows; at_client({"-h"}) gives network client -h.
  const auto at_client = [&](const Words& more) {
    Words words = client;
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  // Rows are built by help, lookup_failure and run_failure, or are written out in full where the
  // expected streams fit none of them. Several rows pin precedence. A -h or -- before a subcommand
  // yields root help. An unknown flag beats --help in either order. --help beats the missing
  // required flags. An unknown help topic ends with status 0. In the lookup rows, misspelt,
  // upper-case and shortened names get a suggestion, while "foo" and "hel" get none.
  const std::vector<Golden> cases = {
      // Help of the root, through every road to it.
      help({}, root_help),
      help({"-h"}, root_help),
      help({"--help"}, root_help),
      help({"help"}, root_help),
      help({"-h", "network"}, root_help),
      help({"--", "network"}, root_help),
      // network: alone, asked, or with a word that names no subcommand.
      help({"network"}, network_help),
      help({"network", "--help"}, network_help),
      help({"network", "foo"}, network_help),
      help({"network", "-h", "client"}, network_help),
      help({"help", "network"}, network_help),
      help({"help", "network", "foo"}, network_help),
      // client and server: help wins over the required flags.
      help(at_client({"-h"}), client_help),
      help(at_client({"--help"}), client_help),
      help({"help", "network", "client"}, client_help),
      help({"network", "server", "-h"}, server_help),
      help({"help", "network", "server"}, server_help),
      // The added commands.
      help({"completion"}, golden("completion_help.txt")),
      help({"completion", "foo"}, golden("completion_help.txt")),
      help({"completion", "bash", "-h"}, golden("completion_bash_help.txt")),
      help({"completion", "zsh", "--help"}, golden("completion_zsh_help.txt")),
      help({"completion", "fish", "-h"}, golden("completion_fish_help.txt")),
      help({"help", "completion", "powershell"}, golden("completion_powershell_help.txt")),
      help({"help", "-h"}, golden("help_help.txt")),
      // An unknown help topic is no error.
      {{"help", "foo"}, "", "Unknown help topic [`foo`]\n" + root_usage_without_flags, 0},
      {{"help", "foo", "bar"},
       "",
       "Unknown help topic [`foo` `bar`]\n" + root_usage_without_flags,
       0},
      {{"help", "a`b", "c\x01"},
       "",
       "Unknown help topic [\"a`b\" \"c\\x01\"]\n" + root_usage_without_flags,
       0},
      // Lookup failures at the root, with and without suggestions.
      lookup_failure("orvo-benchmark", {"netwrk"},
                     "unknown command \"netwrk\" for \"orvo-benchmark\"\n\nDid you mean this?\n"
                     "\tnetwork\n"),
      lookup_failure("orvo-benchmark", {"NETWORK"},
                     "unknown command \"NETWORK\" for \"orvo-benchmark\"\n\nDid you mean this?\n"
                     "\tnetwork\n"),
      lookup_failure("orvo-benchmark", {"comp"},
                     "unknown command \"comp\" for \"orvo-benchmark\"\n\nDid you mean this?\n"
                     "\tcompletion\n"),
      lookup_failure("orvo-benchmark", {"foo"}, R"(unknown command "foo" for "orvo-benchmark")"),
      lookup_failure("orvo-benchmark", {"foo", "--help"},
                     R"(unknown command "foo" for "orvo-benchmark")"),
      lookup_failure("orvo-benchmark", {"hel"}, R"(unknown command "hel" for "orvo-benchmark")"),
      lookup_failure("orvo-benchmark", {"--json", "network", "client"},
                     R"(unknown command "client" for "orvo-benchmark")"),
      lookup_failure("orvo-benchmark", {"a\tb\xff"},
                     R"(unknown command "a\tb\xff" for "orvo-benchmark")"),
      // Run failures: every row of the error table.
      run_failure(client, R"(required flag(s) "host", "port" not set)", client_usage),
      run_failure(at_client({"--port", "600"}), R"(required flag(s) "host" not set)", client_usage),
      run_failure({"--json"}, "unknown flag: --json", root_usage),
      run_failure({"--version"}, "unknown flag: --version", root_usage),
      run_failure(at_client({"--foo=1", "--help"}), "unknown flag: --foo", client_usage),
      run_failure(at_client({"--help", "--foo"}), "unknown flag: --foo", client_usage),
      run_failure(at_client({"-jx"}), "unknown shorthand flag: 'x' in -x", client_usage),
      run_failure(at_client({"-xj"}), "unknown shorthand flag: 'x' in -xj", client_usage),
      run_failure(at_client({"--host", "h", "--port"}), "flag needs an argument: --port",
                  client_usage),
      run_failure(at_client({"--host", "h", "-p"}), "flag needs an argument: 'p' in -p",
                  client_usage),
      run_failure(at_client({"---port", "600"}), "bad flag syntax: ---port", client_usage),
      // A flag as typed is shown with its control characters and invalid bytes escaped.
      run_failure(at_client({"--ho\x1b[2Jst"}), R"(unknown flag: --ho\x1b[2Jst)", client_usage),
      run_failure(at_client({"-\x01"}), R"(unknown shorthand flag: '\x01' in -\x01)", client_usage),
      run_failure(at_client({"--\xff\xfe"}), R"(unknown flag: --\xff\xfe)", client_usage),
      run_failure(
          at_client({"--port", "abc"}),
          R"(invalid argument "abc" for "-p, --port" flag: cannot read "abc" as int: invalid syntax)",
          client_usage),
      run_failure(
          at_client({"--port", "--json"}),
          R"(invalid argument "--json" for "-p, --port" flag: cannot read "--json" as int: invalid syntax)",
          client_usage),
      run_failure(
          at_client({"-p99999999999999999999"}),
          R"(invalid argument "99999999999999999999" for "-p, --port" flag: cannot read "99999999999999999999" as int: value out of range)",
          client_usage),
      run_failure(
          at_client({"--duration", "-1"}),
          R"(invalid argument "-1" for "-d, --duration" flag: cannot read "-1" as uint: invalid syntax)",
          client_usage),
      run_failure(
          at_client({"--json=maybe"}),
          R"(invalid argument "maybe" for "-j, --json" flag: cannot read "maybe" as bool: invalid syntax)",
          client_usage),
      run_failure({"completion", "bash", "foo"},
                  R"(unknown command "foo" for "orvo-benchmark completion bash")", bash_usage),
  };
  // All rows share one test name, so the trace names each row by its arguments.
  for (const Golden& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const Outcome outcome = run_tool(c.args);
    // EXPECT rather than ASSERT, so a failing row does not stop the rows after it, and a mismatch
    // points at the stream or status that differs.
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.status, c.status);
  }
}

}  // namespace
}  // namespace orvo::testing
