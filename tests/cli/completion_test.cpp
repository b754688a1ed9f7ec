// The completion request over the product's own command tree: what each word under the cursor
// gets, and the reply's two streams.
#include "cli/completion.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "product_tree.hpp"

namespace orvo::cli::testing {
namespace {

using Words = std::vector<std::string>;

// Puts each word in brackets so that empty words and words with spaces stay visible in the failure
// trace; for example {"network", ""} gives "[network][]".
std::string joined(const Words& words) {
  std::string text;
  for (const std::string& word : words) text.append("[").append(word).append("]");
  return text;
}

// One completion request: the words that follow the request command, the candidate lines expected
// on standard output (each "name\tdescription\n"), and the report line expected on the error
// stream.
struct RequestCase {
  Words words;  // after "__complete"
  std::string out;
  std::string report;  // the closing line, without "completion: " and the line break
};

// The client's candidates when only long forms are asked for: sorted by long name, each followed
// by its help text. A word of "-" instead interleaves each shorthand after its long form, as the
// case with count=10 shows.
const std::string kClientFlags =
    "--duration\tDuration of the test in seconds\n"
    "--help\thelp for client\n"
    "--host\tServer hostname or IP address\n"
    "--json\tOutput results in JSON format\n"
    "--port\tServer port number\n";

// An empty word and no word at all get the same candidates. A first word that names no command
// gives kind=none with no command. Once the lookup has settled on a command, an unknown word makes
// the next one an argument with nothing offered. Neither values nor positional words get
// candidates, while "help" completes command paths as if it were the root.
TEST(CompletionRequest, OffersCommandsFlagsAndNothingForValues) {
  const std::vector<RequestCase> cases = {
      {{""},
       "completion\tGenerate the autocompletion script for the specified shell\n"
       "help\tHelp about any command\n"
       "network\tNetwork benchmark client\n",
       R"(kind=command count=3 word="" command="orvo-benchmark")"},
      {{},
       "completion\tGenerate the autocompletion script for the specified shell\n"
       "help\tHelp about any command\n"
       "network\tNetwork benchmark client\n",
       R"(kind=command count=3 word="" command="orvo-benchmark")"},
      {{"net"},
       "network\tNetwork benchmark client\n",
       R"(kind=command count=1 word="net" command="orvo-benchmark")"},
      {{"network", ""},
       "client\tRun iperf3 client\nserver\tRun iperf3 server\n",
       R"(kind=command count=2 word="" command="orvo-benchmark network")"},
      {{"completion", "p"},
       "powershell\tGenerate the autocompletion script for powershell\n",
       R"(kind=command count=1 word="p" command="orvo-benchmark completion")"},
      // The request command stays hidden, also from its own candidates.
      {{"__c"}, "", R"(kind=command count=0 word="__c" command="orvo-benchmark")"},
      {{"__complete", ""}, "", R"(kind=none count=0 word="" command="")"},
      {{"foo", ""}, "", R"(kind=none count=0 word="" command="")"},
      {{"network", "foo", ""},
       "",
       R"(kind=argument count=0 word="" command="orvo-benchmark network")"},
      // help takes a command path.
      {{"help", "n"},
       "network\tNetwork benchmark client\n",
       R"(kind=command count=1 word="n" command="orvo-benchmark help")"},
      {{"help", "network", "s"},
       "server\tRun iperf3 server\n",
       R"(kind=command count=1 word="s" command="orvo-benchmark help")"},
      {{"help", "foo", ""}, "", R"(kind=argument count=0 word="" command="orvo-benchmark help")"},
      // Flags: long and shorthand forms, the help flag included.
      {{"network", "client", "--"},
       kClientFlags,
       R"(kind=flag count=5 word="--" command="orvo-benchmark network client")"},
      {{"network", "client", "-"},
       "--duration\tDuration of the test in seconds\n-d\tDuration of the test in seconds\n"
       "--help\thelp for client\n-h\thelp for client\n"
       "--host\tServer hostname or IP address\n-H\tServer hostname or IP address\n"
       "--json\tOutput results in JSON format\n-j\tOutput results in JSON format\n"
       "--port\tServer port number\n-p\tServer port number\n",
       R"(kind=flag count=10 word="-" command="orvo-benchmark network client")"},
      {{"network", "client", "--h"},
       "--help\thelp for client\n--host\tServer hostname or IP address\n",
       R"(kind=flag count=2 word="--h" command="orvo-benchmark network client")"},
      {{"completion", "bash", "--n"},
       "--no-descriptions\tdisable completion descriptions\n",
       R"(kind=flag count=1 word="--n" command="orvo-benchmark completion bash")"},
      {{"network", "-"},
       "--help\thelp for network\n-h\thelp for network\n",
       R"(kind=flag count=2 word="-" command="orvo-benchmark network")"},
      // Flags already written are not offered again, whichever form wrote them.
      {{"network", "client", "--host", "h", "a", "-jp1", "--"},
       "--duration\tDuration of the test in seconds\n--help\thelp for client\n",
       R"(kind=flag count=2 word="--" command="orvo-benchmark network client")"},
      {{"network", "client", "-H=h", "--port=1", "--"},
       "--duration\tDuration of the test in seconds\n--help\thelp for client\n"
       "--json\tOutput results in JSON format\n",
       R"(kind=flag count=3 word="--" command="orvo-benchmark network client")"},
      // A flag's value is free text: nothing, in every form a value can take.
      {{"network", "client", "--host", ""},
       "",
       R"(kind=flag-value count=0 word="" command="orvo-benchmark network client")"},
      {{"network", "client", "-jp", "6"},
       "",
       R"(kind=flag-value count=0 word="6" command="orvo-benchmark network client")"},
      {{"network", "client", "--port", "--"},
       "",
       R"(kind=flag-value count=0 word="--" command="orvo-benchmark network client")"},
      {{"network", "client", "--port="},
       "",
       R"(kind=flag-value count=0 word="--port=" command="orvo-benchmark network client")"},
      // An attached value, a boolean and "--" leave the next word positional.
      {{"network", "client", "-p600", ""},
       "",
       R"(kind=argument count=0 word="" command="orvo-benchmark network client")"},
      {{"network", "client", "--json", ""},
       "",
       R"(kind=argument count=0 word="" command="orvo-benchmark network client")"},
      {{"network", "client", "--", "-"},
       "",
       R"(kind=argument count=0 word="-" command="orvo-benchmark network client")"},
      // Words before a command are read as the lookup reads them: -h takes the next word.
      {{"-h", "ne"}, "", R"(kind=flag-value count=0 word="ne" command="orvo-benchmark")"},
  };
  // Every case runs through the hidden request command, so each expects status 0 and no action
  // call whatever it offers.
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(joined(c.words));
    // The request command is the first word; the case's words are appended after it unchanged,
    // empty words included.
    Words words = {"__complete"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const Outcome outcome = run_product_tree(words);
    EXPECT_EQ(outcome.out, c.out);
    // Every request ends with exactly one report line on the error stream, even when there are no
    // candidates or the kind is none.
    EXPECT_EQ(outcome.err, "completion: " + c.report + "\n");
    EXPECT_EQ(outcome.status, 0);
    // Completing never runs the client or server action, even when the words would make up a full,
    // valid command line.
    EXPECT_TRUE(outcome.calls.empty());
  }
}

// The alias gives the same candidates and the same report line as "__complete"; only the "\t" and
// the description are left out of each line.
TEST(CompletionRequest, NoDescriptionsAliasGivesBareValues) {
  const Outcome outcome = run_product_tree({"__completeNoDesc", "network", "client", "--h"});
  EXPECT_EQ(outcome.out, "--help\n--host\n");
  EXPECT_EQ(
      outcome.err,
      "completion: kind=flag count=2 word=\"--h\" command=\"orvo-benchmark network client\"\n");
  EXPECT_EQ(outcome.status, 0);
}

// Builds a tree by hand and calls complete() directly, without the request command, so
// candidate_lines() is tested on its own.
TEST(CompletionRequest, DescriptionsStayOnOneLine) {
  // A tab or a line break inside a description would break the reply's lines.
  Command root{.use = "tool"};
  // The action is what makes "sub" a listed candidate: a command with nothing to run and no
  // subcommands is not offered.
  Command sub{.use = "sub", .short_text = "first\tpart\nsecond line", .action = [](auto&, auto) {}};
  root.add(sub);
  const Completion completion = complete(root, Words{"s"});
  // The tab inside the description turns into a space, and only the text before the line break is
  // kept, so "first\tpart\nsecond line" becomes "first part".
  EXPECT_EQ(candidate_lines(completion, true), "sub\tfirst part\n");
  // Without descriptions each line holds only the name, so the description's own tab and line
  // break never reach the reply.
  EXPECT_EQ(candidate_lines(completion, false), "sub\n");
}

}  // namespace
}  // namespace orvo::cli::testing
