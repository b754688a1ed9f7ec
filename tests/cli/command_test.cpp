// Tests of the command layer's rules on small trees: suggestions, usage layout rules, the help
// flag and the print operations.
#include "cli/command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace orvo::cli {
namespace {

void run_nothing(Command&, std::span<const std::string>) {}

// A root whose subcommands test the listed rule and attach order.
struct SuggestionTree {
  SuggestionTree() {
    group.add(leaf);
    root.add(stop).add(hidden).add(empty).add(group).add(help).add(start);
  }
  Command root{.use = "tool"};
  Command stop{.use = "stop", .action = run_nothing};
  Command hidden{.use = "stat", .action = run_nothing, .hidden = true};
  Command empty{.use = "status"};  // no action, nothing below: not listed
  Command group{.use = "stash"};   // listed through its subcommand
  Command leaf{.use = "leaf", .action = run_nothing};
  Command help{.use = "stag", .action = run_nothing};  // renamed below to test the help rule
  Command start{.use = "start", .action = run_nothing};
};

TEST(Suggestions, OfferListedNamesInAttachOrder) {
  SuggestionTree tree;
  tree.help.use = "help";
  struct Case {
    std::string word;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      // "stop" is within distance 2 and "start" and "stash" begin with "sta"; attach order,
      // not byte order; "stat" is hidden and "status" has nothing to run.
      {"sta", {"stop", "stash", "start"}},
      {"STA", {"stop", "stash", "start"}},
      {"Stopp", {"stop"}},
      {"hel", {}},
      {"help", {}},
      {"xyz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(tree.root.suggestions_for(c.word), c.names);
  }
}

TEST(Suggestions, AppearInTheUnknownCommandError) {
  SuggestionTree tree;
  const Expected<Lookup> found = tree.root.find(std::vector<std::string>{"--x=1", "sta", "-y"});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message(),
            "unknown command \"sta\" for \"tool\"\n\nDid you mean this?\n\tstop\n\tstash\n\tstag\n"
            "\tstart\n");
}

TEST(Lookup, FollowsAliasesAndLeavesTheRestInOrder) {
  SuggestionTree tree;
  tree.start.aliases = {"begin"};
  const Expected<Lookup> found =
      tree.root.find(std::vector<std::string>{"--x", "y", "begin", "-", "a", "--", "b"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->command, &tree.start);
  EXPECT_EQ(found->rest, (std::vector<std::string>{"--x", "y", "-", "a", "--", "b"}));
}

TEST(Lookup, BooleanFlagsOfAPassedCommandTakeNoValue) {
  // Once a command on the way has its flags, a boolean one no longer swallows the next word.
  SuggestionTree tree;
  bool flag = false;
  tree.group.flags().add_bool("all", 'a', false, "", flag);
  std::string text;
  tree.group.flags().add_string("name", 'n', "", "", text);
  struct Case {
    std::vector<std::string> words;
    const Command* command;
  };
  const std::vector<Case> cases = {
      {{"stash", "--all", "leaf"}, &tree.leaf},    {{"stash", "-a", "leaf"}, &tree.leaf},
      {{"stash", "--name", "leaf"}, &tree.group},  {{"stash", "-n", "leaf"}, &tree.group},
      {{"stash", "--name=x", "leaf"}, &tree.leaf}, {{"stash", "-nx", "leaf"}, &tree.leaf},
  };
  for (const Case& c : cases) {
    const Expected<Lookup> found = tree.root.find(c.words);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->command, c.command) << c.words[1];
  }
}

TEST(Usage, FollowsTheCommandsShape) {
  // A command with both an action and subcommands shows both usage lines; a hidden subcommand
  // is not shown but its long name still widens the name column.
  Command root{.use = "tool", .short_text = "Short text only  \n\t", .action = run_nothing};
  Command visible{.use = "go [where]", .short_text = "Go somewhere", .action = run_nothing};
  Command secret{.use = "a-very-long-name", .action = run_nothing, .hidden = true};
  root.add(visible).add(secret);
  EXPECT_EQ(root.help_text(), R"(Short text only

Usage:
  tool
  tool [command]

Available Commands:
  go               Go somewhere

Use "tool [command] --help" for more information about a command.
)");
  // The use line keeps its own "[flags]"; no second one is added.
  Command withflags{.use = "put [flags] file", .action = run_nothing};
  root.add(withflags);
  withflags.ensure_help_flag();
  EXPECT_EQ(withflags.usage_text(), R"(Usage:
  tool put [flags] file

Flags:
  -h, --help   help for put
)");
}

TEST(Usage, HelpWithoutUsageForACommandWithNothingToRun) {
  Command alone{.use = "alone", .short_text = "S", .long_text = "Long\n"};
  EXPECT_EQ(alone.help_text(), "Long\n\n");
  Command blank{.use = "blank", .long_text = " \n"};
  EXPECT_EQ(blank.help_text(), "");
}

TEST(HelpFlag, GivesUpItsShorthandWhenAnotherFlagHasIt) {
  Command command{.use = "cmd", .action = run_nothing};
  std::string hosts;
  command.flags().add_string("hosts", 'h', "", "Hosts", hosts);
  command.ensure_help_flag();
  command.ensure_help_flag();  // a second call adds nothing
  EXPECT_EQ(command.flags().table(),
            "      --help           help for cmd\n"
            "  -h, --hosts string   Hosts\n");
}

TEST(Execute, ActionReceivesItsCommandAndPrintsToTheErrorStream) {
  std::string out;
  std::string err;
  Command root{.use = "tool"};
  Command run{.use = "run",
              .action = [](Command& command, std::span<const std::string> positional) {
                command.println("Error running client:", Error("exit status 1"));
                command.println("words", positional.size(), std::int64_t{-2}, true);
                command.printf("results for %s:%d\n", positional[0].c_str(), 600);
                command.print("raw");
              }};
  root.add(run);
  root.set_streams({.out = [&](std::string_view bytes) { out.append(bytes); },
                    .err = [&](std::string_view bytes) { err.append(bytes); }});
  ASSERT_TRUE(root.execute(std::vector<std::string>{"run", "::1"}).has_value());
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "Error running client: exit status 1\n"
            "words 1 -2 true\n"
            "results for ::1:600\n"
            "raw");
}

TEST(Streams, WriteFdDeliversEverythingAndIgnoresFailures) {
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
  const std::string payload(1000, 'x');
  write_fd(fds[1], payload);
  ::close(fds[1]);
  std::string received;
  std::array<char, 256> buffer{};
  for (int reads = 0; reads < 100; ++reads) {
    const ssize_t got = ::read(fds[0], buffer.data(), buffer.size());
    if (got <= 0) break;
    received.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  EXPECT_EQ(received, payload);
  write_fd(fds[1], "to a closed descriptor");  // must return without effect
}

}  // namespace
}  // namespace orvo::cli
