// Whole-output tests of a run over the product's own command tree: help, lookup, errors and the
// settings the actions are handed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/benchmark/root.hpp"
#include "apps/benchmark/settings.hpp"
#include "cli/command.hpp"
#include "product_tree.hpp"
#include "support/source_tree.hpp"

namespace orvo::cli::testing {
namespace {

using orvo::testing::golden;
using Words = std::vector<std::string>;

// Brackets each word so that empty and space-holding words stay visible in the trace, the same way
// the completion tests do.
std::string joined(const Words& words) {
  std::string text;
  for (const std::string& word : words) text.append("[").append(word).append("]");
  return text;
}

// Every run here goes through the recording product tree; nothing ends the process.
Outcome run(const Words& words) { return run_product_tree(words); }

struct HelpCase {
  Words words;
  std::string help;
};

// Help always goes to standard output with an empty error stream, status 0 and no action call.
// golden() reads the expected text from files in the source tree.
TEST(Run, ShowsHelpOnStandardOutputAndSucceeds) {
  const std::string root = golden("root_help.txt");
  const std::string network = golden("network_help.txt");
  const std::string client = golden("network_client_help.txt");
  const std::string server = golden("network_server_help.txt");
  const std::string completion = golden("completion_help.txt");
  // "network foo" shows network's help, while "foo" at the root is an error. Any help flag given
  // once the client has been reached shows client help, even alongside "--port 600" and an extra
  // word.
  const std::vector<HelpCase> cases = {
      {{}, root},
      {{"-h"}, root},
      {{"--help"}, root},
      {{"help"}, root},
      // The root has no flags while words are resolved, so -h and --help take "network" along.
      {{"-h", "network"}, root},
      {{"--help", "network"}, root},
      {{"--", "network"}, root},
      {{"--help=true"}, root},
      {{"network"}, network},
      {{"network", "-h"}, network},
      {{"network", "--help"}, network},
      {{"network", "foo"}, network},
      {{"network", "-h", "client"}, network},
      {{"help", "network"}, network},
      {{"help", "network", "foo"}, network},
      // Help comes before the required-flag check.
      {{"network", "client", "-h"}, client},
      {{"network", "client", "--help"}, client},
      {{"network", "client", "-jh"}, client},
      {{"network", "client", "--port", "600", "--help", "extra"}, client},
      {{"help", "network", "client"}, client},
      {{"network", "server", "-h"}, server},
      {{"help", "network", "server"}, server},
      {{"completion"}, completion},
      {{"completion", "foo"}, completion},
      {{"completion", "bash", "-h"}, golden("completion_bash_help.txt")},
      {{"completion", "zsh", "--help"}, golden("completion_zsh_help.txt")},
      {{"help", "completion", "fish"}, golden("completion_fish_help.txt")},
      {{"completion", "powershell", "-h"}, golden("completion_powershell_help.txt")},
      {{"help", "-h"}, golden("help_help.txt")},
  };
  for (const HelpCase& c : cases) {
    SCOPED_TRACE(joined(c.words));
    const Outcome outcome = run(c.words);
    EXPECT_EQ(outcome.out, c.help);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.calls.empty());
  }
}

// The error stream holds the tree's "Error:" line with its suggestion, then the hint to run
// --help, then the bare message once more. That last copy is written by run_product_tree, as
// execute() would write it.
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

// The words of a run and the message expected from it. The help-topic test reuses it for the whole
// text that comes before the usage.
struct LookupCase {
  Words words;
  std::string message;
};

// Lookup failures at the root print the short hint line instead of any usage text. That sets them
// apart from the parse failures in ReportsRunFailuresWithTheUsageText.
TEST(Run, ReportsLookupFailuresAtTheRoot) {
  // Suggestion suffixes are appended to the message when a near name exists. Case changes
  // ("Network", "NETWORK"), prefixes ("net") and a letter too many ("networks") all suggest
  // network.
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

// Both required flags are missing, so their names are listed quoted, separated by a comma, in the
// order host then port. The client's usage text sits between the two copies of the message.
TEST(Run, MissingRequiredFlagsGolden) {
  const Outcome outcome = run({"network", "client"});
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error: required flag(s) \"host\", \"port\" not set\n" +
                             golden("network_client_usage.txt") +
                             "\nrequired flag(s) \"host\", \"port\" not set\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.calls.empty());
}

// The words of a run, the message expected, and the usage text of the command the lookup reached,
// which is printed between the two copies of the message.
struct RunFailureCase {
  Words words;
  std::string message;
  std::string usage;
};

TEST(Run, ReportsRunFailuresWithTheUsageText) {
  const std::string client_usage = golden("network_client_usage.txt");
  const std::string server_usage = golden("network_server_usage.txt");
  const std::string root_usage = golden("root_usage.txt");
  const std::string network_usage = golden("network_usage.txt");
  const std::string bash_usage = golden("completion_bash_usage.txt");
  const Words client = {"network", "client"};
  // Appends the given words to "network client", so each case lists only the words after the
  // command.
  const auto at_client = [&](Words more) {
    Words words = client;
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  // Builds the int parse error for the port flag. The refused word appears twice, and the flag is
  // shown as "-p, --port" with its shorthand.
  const auto bad_port = [](const std::string& shown, const std::string& reason) {
    return "invalid argument \"" + shown + "\" for \"-p, --port\" flag: cannot read \"" + shown +
           "\" as int: " + reason;
  };
  // "-p=" hands "=" as the value, while "-p=600" in the action tests hands "600". "08" is refused
  // because a leading zero reads as octal, while "010" reads as 8. "6__00" is refused, yet "6_00"
  // is accepted. 9223372036854775808 is one past the largest int64, and 18446744073709551616 is
  // one past the largest uint64. "-1" is refused as a uint.
  const std::vector<RunFailureCase> cases = {
      {at_client({"--port", "600"}), R"(required flag(s) "host" not set)", client_usage},
      {at_client({"-p", "0", "-H", "h", "--port"}), "flag needs an argument: --port", client_usage},
      {at_client({"--host", "h", "-p"}), "flag needs an argument: 'p' in -p", client_usage},
      {at_client({"-H", "h", "-jp"}), "flag needs an argument: 'p' in -p", client_usage},
      {at_client({"-jx"}), "unknown shorthand flag: 'x' in -x", client_usage},
      {at_client({"-xj"}), "unknown shorthand flag: 'x' in -xj", client_usage},
      // The letter of a non-ASCII word is its first byte, read as a code point.
      {at_client({"-\u00e9"}), "unknown shorthand flag: '\u00c3' in -\u00e9", client_usage},
      {at_client({"-j=", "x"}), "unknown shorthand flag: '=' in -=", client_usage},
      {at_client({"--port", "abc"}), bad_port("abc", "invalid syntax"), client_usage},
      {at_client({"--port="}), bad_port("", "invalid syntax"), client_usage},
      {at_client({"--port", "--json"}), bad_port("--json", "invalid syntax"), client_usage},
      {at_client({"-p="}), bad_port("=", "invalid syntax"), client_usage},
      {at_client({"--port", "08"}), bad_port("08", "invalid syntax"), client_usage},
      {at_client({"--port", "6__00"}), bad_port("6__00", "invalid syntax"), client_usage},
      {at_client({"-p9223372036854775808"}), bad_port("9223372036854775808", "value out of range"),
       client_usage},
      {at_client({"--port", "a\x01"}),
       R"(invalid argument "a\x01" for "-p, --port" flag: cannot read "a\x01" as int: invalid syntax)",
       client_usage},
      {at_client({"--duration", "-1"}),
       R"(invalid argument "-1" for "-d, --duration" flag: cannot read "-1" as uint: invalid syntax)",
       client_usage},
      {at_client({"-d18446744073709551616"}),
       R"(invalid argument "18446744073709551616" for "-d, --duration" flag: cannot read "18446744073709551616" as uint: value out of range)",
       client_usage},
      {at_client({"--json=maybe"}),
       R"(invalid argument "maybe" for "-j, --json" flag: cannot read "maybe" as bool: invalid syntax)",
       client_usage},
      {at_client({"--json="}),
       R"(invalid argument "" for "-j, --json" flag: cannot read "" as bool: invalid syntax)",
       client_usage},
      {at_client({"---port", "600"}), "bad flag syntax: ---port", client_usage},
      {at_client({"--=600"}), "bad flag syntax: --=600", client_usage},
      // The word as typed keeps to one line and commands no terminal.
      {at_client({"--ho\x1b[2Jst"}), R"(unknown flag: --ho\x1b[2Jst)", client_usage},
      {at_client({"--\xff\xfe=1"}), R"(unknown flag: --\xff\xfe)", client_usage},
      {at_client({"-j\x01\u009b"}), R"(unknown shorthand flag: '\x01' in -\x01\u009b)",
       client_usage},
      {at_client({"---\n"}), R"(bad flag syntax: ---\n)", client_usage},
      // A bad word anywhere wins over --help anywhere, and the first bad word wins.
      {at_client({"--foo", "--help"}), "unknown flag: --foo", client_usage},
      {at_client({"--help", "--foo"}), "unknown flag: --foo", client_usage},
      {at_client({"--foo=1", "-x"}), "unknown flag: --foo", client_usage},
      {{"network", "server", "-jnx"}, "unknown shorthand flag: 'x' in -x", server_usage},
      {{"network", "server", "--host", "h"}, "unknown flag: --host", server_usage},
      {{"--json"}, "unknown flag: --json", root_usage},
      {{"--version"}, "unknown flag: --version", root_usage},
      {{"network", "-x"}, "unknown shorthand flag: 'x' in -x", network_usage},
      {{"completion", "bash", "foo"},
       R"(unknown command "foo" for "orvo-benchmark completion bash")",
       bash_usage},
      {{"completion", "bash", "--no-descriptions", "a", "b"},
       R"(unknown command "a" for "orvo-benchmark completion bash")",
       bash_usage},
  };
  // Every parse failure writes the "Error:" line, the usage text, a blank line and the message
  // again, with status 1 and no action call.
  for (const RunFailureCase& c : cases) {
    SCOPED_TRACE(joined(c.words));
    const Outcome outcome = run(c.words);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Error: " + c.message + "\n" + c.usage + "\n" + c.message + "\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.calls.empty());
  }
}

// The words of a run and the single call the recording action is expected to log for them.
struct ActionCase {
  Words words;
  Call call;
};

// A client call with the flag defaults and the given changes.
Call client_call(std::string host, std::int64_t port, std::uint64_t duration = 5,
                 bool json_output = false) {
  // The defaults, a duration of 5 and json off, are the ones the client flags define. The expected
  // settings go through describe() like the recorded ones, so the comparison is between texts.
  return {.path = "orvo-benchmark network client",
          .settings = describe(apps::benchmark::ClientSettings{.host = std::move(host),
                                                               .port = port,
                                                               .duration = duration,
                                                               .json_output = json_output})};
}

// All three server fields are passed explicitly, because each server case sets its own mix of
// them.
Call server_call(std::int64_t port, bool json_output, bool no_print_port) {
  return {.path = "orvo-benchmark network server",
          .settings = describe(apps::benchmark::ServerSettings{
              .port = port, .json_output = json_output, .no_print_port = no_print_port})};
}

TEST(Run, CallsTheActionWithTheParsedSettings) {
  // "0x258" reads as hex 600, "010" as octal 8, "6_00" as 600 and "0b11" as 3. A repeated "-p"
  // keeps the last value, 65535. "-j=F" sets json to false. The server takes port 65536 as it
  // stands and ignores extra positional words.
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
      {{"network", "client", "-H", "h", "-p", "1", "--json"}, client_call("h", 1, 5, true)},
      {{"network", "client", "-H", "h", "-jp600"}, client_call("h", 600, 5, true)},
      // "false" is a positional word here, not the value of --json.
      {{"network", "client", "-H", "h", "-p", "1", "--json", "false"},
       client_call("h", 1, 5, true)},
      {{"network", "client", "-H", "h", "-p", "1", "-j", "--json=false"}, client_call("h", 1)},
      {{"network", "client", "-H", "h", "-p", "1", "-j=F"}, client_call("h", 1)},
      {{"network", "client", "-H", "h", "-p", "1", "-d", "0"}, client_call("h", 1, 0)},
      {{"network", "client", "-H", "h", "-p", "1", "--duration=0b11"}, client_call("h", 1, 3)},
      {{"network", "client", "-H", "h", "-p", "1", "-d", "18446744073709551615"},
       client_call("h", 1, 18446744073709551615U)},
      // Positional words anywhere; "--" ends the flags; "-" and "" are positional.
      {{"network", "client", "a", "b", "--host", "h", "c", "--port", "600", "d"},
       client_call("h", 600)},
      {{"network", "client", "-H", "h", "-p", "1", "--", "--json", "-x"}, client_call("h", 1)},
      {{"network", "client", "-", "", "-H", "h", "-p", "1"}, client_call("h", 1)},
      // A value that happens to be a command name stays a value.
      {{"network", "client", "-H", "client", "-p", "1"}, client_call("client", 1)},
      {{"network", "server"}, server_call(0, false, false)},
      {{"network", "server", "-jn"}, server_call(0, true, true)},
      {{"network", "server", "--json", "--no-print-port=false"}, server_call(0, true, false)},
      {{"network", "server", "--port", "65536", "extra", "words"},
       server_call(65536, false, false)},
      {{"network", "server", "-p=-1"}, server_call(-1, false, false)},
  };
  // Each successful run must log exactly one call and write nothing to either stream.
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

TEST(Run, FlagsNotGivenLeaveTheSettingsAtTheirDefaults) {
  // The defaults that the help shows are the ones the settings start with, so an action handed
  // settings that no flag touched sees what a default-made struct holds.
  apps::benchmark::ClientSettings client_defaults;
  client_defaults.host = "h";
  client_defaults.port = 1;
  struct Case {
    Words words;
    Call call;
  };
  const std::vector<Case> cases = {
      {{"network", "client", "-H", "h", "-p", "1"},
       {.path = "orvo-benchmark network client", .settings = describe(client_defaults)}},
      {{"network", "server"},
       {.path = "orvo-benchmark network server",
        .settings = describe(apps::benchmark::ServerSettings{})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.words));
    const Outcome outcome = run(c.words);
    ASSERT_EQ(outcome.calls.size(), 1U);
    EXPECT_EQ(outcome.calls[0], c.call);
  }
}

// The tree is built directly, not through run_product_tree, so the list action can inspect the
// root while the run is going on.
TEST(Run, AttachesTheRequestCommandOnlyWhenTheWordsNameIt) {
  // What the root holds while the action runs, and once the run is over.
  std::vector<std::string> during;
  // Records the names of the root's subcommands as seen from inside the running action.
  const auto list = [&during](Command& command, const auto& /*settings*/) {
    for (const Command* sub : command.root().subcommands()) during.emplace_back(sub->name());
    return entry::ActionEnd{};
  };
  apps::benchmark::CommandTree tree({.client = list, .server = list});
  // Both streams are thrown away; this test looks only at the subcommand lists.
  tree.root().set_streams({.out = [](std::string_view) {}, .err = [](std::string_view) {}});
  ASSERT_TRUE(tree.run(Words{"network", "server"}));
  // While the action runs, help and completion sit after network in the root's subcommands.
  EXPECT_EQ(during, (Words{"network", "help", "completion"}));
  std::vector<std::string> after;
  for (const Command* sub : tree.root().subcommands()) after.emplace_back(sub->name());
  // Once the run returns, only network is left, so the help and completion commands exist only for
  // the length of a run.
  EXPECT_EQ(after, Words{"network"});
}

TEST(Run, UnknownHelpTopicShowsTheRootUsageWithoutFlags) {
  // The root never ran, so it has no help flag and its usage text no Flags section.
  const std::string usage = golden("root_usage_without_flags.txt");
  // An empty word shows as a pair of empty backquotes, ``, among the other topics.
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
    // The unknown-topic line comes straight before the root usage on the error stream, and the run
    // still ends with status 0 because nothing returned an error.
    EXPECT_EQ(outcome.err, c.message + usage);
    EXPECT_EQ(outcome.status, 0);
  }
}

}  // namespace
}  // namespace orvo::cli::testing
