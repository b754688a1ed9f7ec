// Whole-output tests of a run over the product-shaped tree: help, lookup, errors and actions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "product_tree.hpp"

namespace orvo::cli::testing {
namespace {

using Words = std::vector<std::string>;

std::string joined(const Words& words) {
  std::string text;
  for (const std::string& word : words) text.append("[").append(word).append("]");
  return text;
}

Outcome run(const Words& words) {
  ProductTree tree;
  return tree.run(words);
}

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

const std::string kNetworkUsage = R"(Usage:
  orvo-benchmark network [command]

Available Commands:
  client      Run iperf3 client
  server      Run iperf3 server

Flags:
  -h, --help   help for network

Use "orvo-benchmark network [command] --help" for more information about a command.
)";

const std::string kClientUsage = R"(Usage:
  orvo-benchmark network client [flags]

Flags:
  -d, --duration uint   Duration of the test in seconds (default 5)
  -h, --help            help for client
  -H, --host string     Server hostname or IP address (default "localhost")
  -j, --json            Output results in JSON format
  -p, --port int        Server port number
)";

const std::string kServerUsage = R"(Usage:
  orvo-benchmark network server [flags]

Flags:
  -h, --help            help for server
  -j, --json            Output results in JSON format
  -n, --no-print-port   Do not print the port number to stdout
  -p, --port int        Port to run the server on (0 for random port)
)";

const std::string kBashUsage = R"(Usage:
  orvo-benchmark completion bash

Flags:
  -h, --help              help for bash
      --no-descriptions   disable completion descriptions
)";

const std::string kRootHelp = std::string(kRootLong) + "\n\n" + kRootUsage;
const std::string kNetworkHelp =
    "The network command provides subcommands for running network benchmarks using iperf3.\n\n" +
    kNetworkUsage;
const std::string kClientHelp =
    "This command runs an iperf3 client to connect to a server and perform network "
    "benchmarks.\nIt requires the server to be running and listening on the specified host and "
    "port.\n\n" +
    kClientUsage;
const std::string kServerHelp =
    "This command starts an iperf3 server on a random available TCP port.\nIt listens for "
    "incoming connections and runs benchmarks against clients.\n\n" +
    kServerUsage;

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

// The long text without its closing line break, then the usage text.
const std::string kBashHelp =
    std::string(kBashLong).substr(0, std::string(kBashLong).size() - 1) + "\n\n" + kBashUsage;
const std::string kZshHelp =
    std::string(kZshLong).substr(0, std::string(kZshLong).size() - 1) + "\n\n" + R"(Usage:
  orvo-benchmark completion zsh [flags]

Flags:
  -h, --help              help for zsh
      --no-descriptions   disable completion descriptions
)";
const std::string kFishHelp =
    std::string(kFishLong).substr(0, std::string(kFishLong).size() - 1) + "\n\n" + R"(Usage:
  orvo-benchmark completion fish [flags]

Flags:
  -h, --help              help for fish
      --no-descriptions   disable completion descriptions
)";
const std::string kPowershellHelp =
    std::string(kPowershellLong).substr(0, std::string(kPowershellLong).size() - 1) + "\n\n" +
    R"(Usage:
  orvo-benchmark completion powershell [flags]

Flags:
  -h, --help              help for powershell
      --no-descriptions   disable completion descriptions
)";
const std::string kHelpHelp = std::string(kHelpLong) + "\n\n" + R"(Usage:
  orvo-benchmark help [command] [flags]

Flags:
  -h, --help   help for help
)";

struct HelpCase {
  Words words;
  const std::string* help;
};

TEST(Run, ShowsHelpOnStandardOutputAndSucceeds) {
  const std::vector<HelpCase> cases = {
      {{}, &kRootHelp},
      {{"-h"}, &kRootHelp},
      {{"--help"}, &kRootHelp},
      {{"help"}, &kRootHelp},
      // The root has no flags while words are resolved, so -h and --help take "network" along.
      {{"-h", "network"}, &kRootHelp},
      {{"--help", "network"}, &kRootHelp},
      {{"--", "network"}, &kRootHelp},
      {{"--help=true"}, &kRootHelp},
      {{"network"}, &kNetworkHelp},
      {{"network", "-h"}, &kNetworkHelp},
      {{"network", "--help"}, &kNetworkHelp},
      {{"network", "foo"}, &kNetworkHelp},
      {{"network", "-h", "client"}, &kNetworkHelp},
      {{"help", "network"}, &kNetworkHelp},
      {{"help", "network", "foo"}, &kNetworkHelp},
      // Help comes before the required-flag check.
      {{"network", "client", "-h"}, &kClientHelp},
      {{"network", "client", "--help"}, &kClientHelp},
      {{"network", "client", "-jh"}, &kClientHelp},
      {{"network", "client", "--port", "600", "--help", "extra"}, &kClientHelp},
      {{"help", "network", "client"}, &kClientHelp},
      {{"network", "server", "-h"}, &kServerHelp},
      {{"help", "network", "server"}, &kServerHelp},
      {{"completion"}, &kCompletionHelp},
      {{"completion", "foo"}, &kCompletionHelp},
      {{"completion", "bash", "-h"}, &kBashHelp},
      {{"completion", "zsh", "--help"}, &kZshHelp},
      {{"help", "completion", "fish"}, &kFishHelp},
      {{"completion", "powershell", "-h"}, &kPowershellHelp},
      {{"help", "-h"}, &kHelpHelp},
  };
  for (const HelpCase& c : cases) {
    SCOPED_TRACE(joined(c.words));
    const Outcome outcome = run(c.words);
    EXPECT_EQ(outcome.out, *c.help);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.calls.empty());
  }
}

TEST(Run, UnknownFirstWordGoldenWithSuggestion) {
  const Outcome outcome = run({"netwrk"});
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "Error: unknown command \"netwrk\" for \"orvo-benchmark\"\n"
            "\n"
            "Did you mean this?\n"
            "\tnetwork\n"
            "\n"
            "Run 'orvo-benchmark --help' for usage.\n"
            "unknown command \"netwrk\" for \"orvo-benchmark\"\n"
            "\n"
            "Did you mean this?\n"
            "\tnetwork\n"
            "\n");
  EXPECT_EQ(outcome.status, 1);
}

struct LookupCase {
  Words words;
  std::string message;
};

TEST(Run, ReportsLookupFailuresAtTheRoot) {
  const std::string network = "\n\nDid you mean this?\n\tnetwork\n";
  const std::string completion = "\n\nDid you mean this?\n\tcompletion\n";
  const std::vector<LookupCase> cases = {
      {{"foo"}, R"(unknown command "foo" for "orvo-benchmark")"},
      {{"foo", "--help"}, R"(unknown command "foo" for "orvo-benchmark")"},
      {{"-h", "x", "foo", "network"}, R"(unknown command "foo" for "orvo-benchmark")"},
      // --json takes "network" along as its value, so "client" is the first command word.
      {{"--json", "network", "client"}, R"(unknown command "client" for "orvo-benchmark")"},
      {{"Network"}, R"(unknown command "Network" for "orvo-benchmark")" + network},
      {{"NETWORK"}, R"(unknown command "NETWORK" for "orvo-benchmark")" + network},
      {{"net"}, R"(unknown command "net" for "orvo-benchmark")" + network},
      {{"networks", "client"}, R"(unknown command "networks" for "orvo-benchmark")" + network},
      {{"comp"}, R"(unknown command "comp" for "orvo-benchmark")" + completion},
      {{"completions"}, R"(unknown command "completions" for "orvo-benchmark")" + completion},
      // help is never offered, and hidden commands are not either.
      {{"hel"}, R"(unknown command "hel" for "orvo-benchmark")"},
      {{"__complet"}, R"(unknown command "__complet" for "orvo-benchmark")"},
      // The word is shown in its quoted form.
      {{"a\tb\x01\xff"}, R"(unknown command "a\tb\x01\xff" for "orvo-benchmark")"},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(joined(c.words));
    const Outcome outcome = run(c.words);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Error: " + c.message + "\nRun 'orvo-benchmark --help' for usage.\n" +
                               c.message + "\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.calls.empty());
  }
}

TEST(Run, MissingRequiredFlagsGolden) {
  const Outcome outcome = run({"network", "client"});
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, R"(Error: required flag(s) "host", "port" not set
Usage:
  orvo-benchmark network client [flags]

Flags:
  -d, --duration uint   Duration of the test in seconds (default 5)
  -h, --help            help for client
  -H, --host string     Server hostname or IP address (default "localhost")
  -j, --json            Output results in JSON format
  -p, --port int        Server port number

required flag(s) "host", "port" not set
)");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.calls.empty());
}

struct RunFailureCase {
  Words words;
  std::string message;
  const std::string* usage;
};

TEST(Run, ReportsRunFailuresWithTheUsageText) {
  const Words client = {"network", "client"};
  const auto at_client = [&](Words more) {
    Words words = client;
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  const auto bad_port = [](const std::string& shown, const std::string& reason) {
    return "invalid argument \"" + shown + "\" for \"-p, --port\" flag: cannot read \"" + shown +
           "\" as int: " + reason;
  };
  const std::vector<RunFailureCase> cases = {
      {at_client({"--port", "600"}), R"(required flag(s) "host" not set)", &kClientUsage},
      {at_client({"-p", "0", "-H", "h", "--port"}), "flag needs an argument: --port",
       &kClientUsage},
      {at_client({"--host", "h", "-p"}), "flag needs an argument: 'p' in -p", &kClientUsage},
      {at_client({"-H", "h", "-jp"}), "flag needs an argument: 'p' in -p", &kClientUsage},
      {at_client({"-jx"}), "unknown shorthand flag: 'x' in -x", &kClientUsage},
      {at_client({"-xj"}), "unknown shorthand flag: 'x' in -xj", &kClientUsage},
      // The letter of a non-ASCII word is its first byte, read as a code point.
      {at_client({"-\u00e9"}), "unknown shorthand flag: '\u00c3' in -\u00e9", &kClientUsage},
      {at_client({"-j=", "x"}), "unknown shorthand flag: '=' in -=", &kClientUsage},
      {at_client({"--port", "abc"}), bad_port("abc", "invalid syntax"), &kClientUsage},
      {at_client({"--port="}), bad_port("", "invalid syntax"), &kClientUsage},
      {at_client({"--port", "--json"}), bad_port("--json", "invalid syntax"), &kClientUsage},
      {at_client({"-p="}), bad_port("=", "invalid syntax"), &kClientUsage},
      {at_client({"--port", "08"}), bad_port("08", "invalid syntax"), &kClientUsage},
      {at_client({"--port", "6__00"}), bad_port("6__00", "invalid syntax"), &kClientUsage},
      {at_client({"-p9223372036854775808"}), bad_port("9223372036854775808", "value out of range"),
       &kClientUsage},
      {at_client({"--port", "a\x01"}),
       R"(invalid argument "a\x01" for "-p, --port" flag: cannot read "a\x01" as int: invalid syntax)",
       &kClientUsage},
      {at_client({"--duration", "-1"}),
       R"(invalid argument "-1" for "-d, --duration" flag: cannot read "-1" as uint: invalid syntax)",
       &kClientUsage},
      {at_client({"-d18446744073709551616"}),
       R"(invalid argument "18446744073709551616" for "-d, --duration" flag: cannot read "18446744073709551616" as uint: value out of range)",
       &kClientUsage},
      {at_client({"--json=maybe"}),
       R"(invalid argument "maybe" for "-j, --json" flag: cannot read "maybe" as bool: invalid syntax)",
       &kClientUsage},
      {at_client({"--json="}),
       R"(invalid argument "" for "-j, --json" flag: cannot read "" as bool: invalid syntax)",
       &kClientUsage},
      {at_client({"---port", "600"}), "bad flag syntax: ---port", &kClientUsage},
      {at_client({"--=600"}), "bad flag syntax: --=600", &kClientUsage},
      // A bad word anywhere wins over --help anywhere, and the first bad word wins.
      {at_client({"--foo", "--help"}), "unknown flag: --foo", &kClientUsage},
      {at_client({"--help", "--foo"}), "unknown flag: --foo", &kClientUsage},
      {at_client({"--foo=1", "-x"}), "unknown flag: --foo", &kClientUsage},
      {{"network", "server", "-jnx"}, "unknown shorthand flag: 'x' in -x", &kServerUsage},
      {{"network", "server", "--host", "h"}, "unknown flag: --host", &kServerUsage},
      {{"--json"}, "unknown flag: --json", &kRootUsage},
      {{"--version"}, "unknown flag: --version", &kRootUsage},
      {{"network", "-x"}, "unknown shorthand flag: 'x' in -x", &kNetworkUsage},
      {{"completion", "bash", "foo"},
       R"(unknown command "foo" for "orvo-benchmark completion bash")",
       &kBashUsage},
      {{"completion", "bash", "--no-descriptions", "a", "b"},
       R"(unknown command "a" for "orvo-benchmark completion bash")",
       &kBashUsage},
  };
  for (const RunFailureCase& c : cases) {
    SCOPED_TRACE(joined(c.words));
    const Outcome outcome = run(c.words);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Error: " + c.message + "\n" + *c.usage + "\n" + c.message + "\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.calls.empty());
  }
}

struct ActionCase {
  Words words;
  Call call;
};

// A client call with the flag defaults and the given changes.
Call client_call(std::string host, std::int64_t port, Words positional = {}) {
  return {.path = "orvo-benchmark network client",
          .positional = std::move(positional),
          .host = std::move(host),
          .port = port,
          .duration = 5,
          .json_output = false,
          .no_print_port = false};
}

Call with_json(Call call) {
  call.json_output = true;
  return call;
}

Call with_duration(Call call, std::uint64_t duration) {
  call.duration = duration;
  return call;
}

TEST(Run, CallsTheActionWithTheParsedSettings) {
  const auto server_call = [](std::int64_t port, bool json, bool no_print) {
    return Call{.path = "orvo-benchmark network server",
                .positional = {},
                .host = "localhost",
                .port = port,
                .duration = 5,
                .json_output = json,
                .no_print_port = no_print};
  };
  const std::vector<ActionCase> cases = {
      {{"network", "client", "-H", "node2", "-p", "600"}, client_call("node2", 600)},
      // The five value forms.
      {{"network", "client", "--host", "h", "--port", "600"}, client_call("h", 600)},
      {{"network", "client", "--host=h", "--port=600"}, client_call("h", 600)},
      {{"network", "client", "-Hh", "-p600"}, client_call("h", 600)},
      {{"network", "client", "-H=h", "-p=600"}, client_call("h", 600)},
      // Integer literals.
      {{"network", "client", "-H", "h", "-p", "0x258"}, client_call("h", 600)},
      {{"network", "client", "-H", "h", "-p", "010"}, client_call("h", 8)},
      {{"network", "client", "-H", "h", "-p", "6_00"}, client_call("h", 600)},
      {{"network", "client", "-H", "h", "-p", "-1"}, client_call("h", -1)},
      {{"network", "client", "-H", "h", "-p", "0"}, client_call("h", 0)},
      // A value equal to the default still counts as given; an empty host too.
      {{"network", "client", "-H", "localhost", "-p", "0"}, client_call("localhost", 0)},
      {{"network", "client", "--host", "", "-p", "1"}, client_call("", 1)},
      {{"network", "client", "-H", "::1", "-p", "1", "-p", "65535"}, client_call("::1", 65535)},
      // Booleans: alone mean true, take a value only after "=", and group with shorthands.
      {{"network", "client", "-H", "h", "-p", "1", "--json"}, with_json(client_call("h", 1))},
      {{"network", "client", "-H", "h", "-jp600"}, with_json(client_call("h", 600))},
      {{"network", "client", "-H", "h", "-p", "1", "--json", "false"},
       with_json(client_call("h", 1, {"false"}))},
      {{"network", "client", "-H", "h", "-p", "1", "-j", "--json=false"}, client_call("h", 1)},
      {{"network", "client", "-H", "h", "-p", "1", "-j=F"}, client_call("h", 1)},
      {{"network", "client", "-H", "h", "-p", "1", "-d", "0"},
       with_duration(client_call("h", 1), 0)},
      {{"network", "client", "-H", "h", "-p", "1", "--duration=0b11"},
       with_duration(client_call("h", 1), 3)},
      // Positional words anywhere; "--" ends the flags; "-" and "" are positional.
      {{"network", "client", "a", "b", "--host", "h", "c", "--port", "600", "d"},
       client_call("h", 600, {"a", "b", "c", "d"})},
      {{"network", "client", "-H", "h", "-p", "1", "--", "--json", "-x"},
       client_call("h", 1, {"--json", "-x"})},
      {{"network", "client", "-", "", "-H", "h", "-p", "1"}, client_call("h", 1, {"-", ""})},
      // A value that happens to be a command name stays a value.
      {{"network", "client", "-H", "client", "-p", "1"}, client_call("client", 1)},
      {{"network", "server"}, server_call(0, false, false)},
      {{"network", "server", "-jn"}, server_call(0, true, true)},
      {{"network", "server", "--port", "65536", "extra", "words"},
       {.path = "orvo-benchmark network server",
        .positional = {"extra", "words"},
        .host = "localhost",
        .port = 65536,
        .duration = 5,
        .json_output = false,
        .no_print_port = false}},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(joined(c.words));
    const Outcome outcome = run(c.words);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    ASSERT_EQ(outcome.calls.size(), 1U);
    EXPECT_EQ(outcome.calls[0], c.call);
  }
}

TEST(Run, DefaultsReachTheSettingsBeforeAnyWordIsRead) {
  ProductTree tree;
  // Both definitions of a shared setting give the same default.
  EXPECT_EQ(tree.host, "localhost");
  EXPECT_EQ(tree.port, 0);
  EXPECT_EQ(tree.duration, 5U);
  EXPECT_FALSE(tree.json_output);
  EXPECT_FALSE(tree.no_print_port);
}

TEST(Run, AttachesTheRequestCommandOnlyWhenTheWordsNameIt) {
  ProductTree tree;
  (void)tree.run({"network", "client", "-h"});
  std::vector<std::string> names;
  for (const Command* sub : tree.root.subcommands()) names.emplace_back(sub->name());
  EXPECT_EQ(names, (Words{"network", "help", "completion"}));
  EXPECT_EQ(tree.standard.request.parent(), nullptr);
}

TEST(Run, UnknownHelpTopicShowsTheRootUsageWithoutFlags) {
  // The root never ran, so it has no help flag and its usage text no Flags section.
  const std::string usage = R"(Usage:
  orvo-benchmark [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  help        Help about any command
  network     Network benchmark client

Use "orvo-benchmark [command] --help" for more information about a command.
)";
  const std::vector<LookupCase> cases = {
      {{"help", "foo"}, "Unknown help topic [`foo`]\n"},
      {{"help", "foo", "bar"}, "Unknown help topic [`foo` `bar`]\n"},
      // Backquotes unless the word holds a backquote, a control character other than tab, or
      // bytes that are not UTF-8; then the quoted form.
      {{"help", "a\tb", "\u00e9"}, "Unknown help topic [`a\tb` `\u00e9`]\n"},
      {{"help", "a`b", "x\x01", "\xff", "\u0085", ""},
       R"(Unknown help topic ["a`b" "x\x01" "\xff" "\u0085" ``])"
       "\n"},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(joined(c.words));
    const Outcome outcome = run(c.words);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.message + usage);
    EXPECT_EQ(outcome.status, 0);
  }
}

}  // namespace
}  // namespace orvo::cli::testing
