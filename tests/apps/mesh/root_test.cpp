// orvo-mesh's flags, as the run receives them: every form of every flag, the defaults, and no run
// at all for help or a command-line error.
#include "apps/mesh/root.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo::apps::mesh {
namespace {

// What one run of the command tree left behind, gathered by run_tree.
struct Recorded {
  std::optional<orvo::mesh::MeshOptions> options;  // what the action got; none: it did not run
  bool failed = false;                             // a command-line error
  std::string out;
  std::string err;
};

// The action records the options it received and returns `end`; both output streams are collected,
// so a test can check what the tree wrote.
Recorded run_tree(const std::vector<std::string>& words, entry::ActionEnd end = {}) {
  Recorded run;
  CommandTree tree([&](cli::Command& /*command*/, const orvo::mesh::MeshOptions& options) {
    run.options = options;
    return end;
  });
  tree.root().set_streams({.out = [&run](std::string_view bytes) { run.out += bytes; },
                           .err = [&run](std::string_view bytes) { run.err += bytes; }});
  run.failed = !tree.run(words).has_value();
  // The tree reports the status from `end` only when the action ran; help and command-line errors
  // leave it at 0.
  EXPECT_EQ(tree.action_end().status, run.options ? end.status : 0);
  return run;
}

TEST(MeshCommandTree, HandsEveryFlagToTheRun) {
  // The fields after svg_path take their defaults (no rounds, seed 0 not given, not quiet, 1
  // retry), so a case that leaves them out expects the defaults.
  struct Case {
    std::vector<std::string> words;
    std::uint64_t duration;
    bool json_output;
    bool serial;
    std::string nodelist;
    std::string svg_path;
    std::uint64_t rounds = 0;
    std::uint64_t seed = 0;
    bool seed_given = false;
    bool quiet = false;
    std::uint64_t retries = 1;
  };
  // The cases cover each flag form: the empty list gives a duration of 5; "0x10" reads as 16;
  // "-jd1" groups -j with -d, which takes the rest "1" as its value; a value can follow a short
  // flag directly, after "=", or in the next word; and "-w" followed by "" gives an empty
  // nodelist.
  const std::vector<Case> cases = {
      {{}, 5, false, false, "", ""},
      {{"-d", "10", "-j", "--serial", "-w", "node[1-4,7]", "--svg", "mesh.svg"},
       10,
       true,
       true,
       "node[1-4,7]",
       "mesh.svg"},
      {{"--duration=0x10", "--json=true", "--serial=false", "--nodelist=a,b", "--svg=-"},
       16,
       true,
       false,
       "a,b",
       "-"},
      {{"-jd1", "-wn[1-2]"}, 1, true, false, "n[1-2]", ""},
      {{"-d=3", "-w", ""}, 3, false, false, "", ""},
      {{"--rounds", "3", "--seed", "42", "-q"}, 5, false, false, "", "", 3, 42, true, true},
      {{"--rounds=7", "-jq"}, 5, true, false, "", "", 7, 0, false, true},
      // A seed given as 0 is a seed given: it repeats the choice that seed 0 made.
      {{"--seed=0", "--quiet=false"}, 5, false, false, "", "", 0, 0, true, false},
      {{"--retries", "3"}, 5, false, false, "", "", 0, 0, false, false, 3},
      // 0: a failed pair stays failed; the bound is the run's to refuse, not the flag's.
      {{"--retries=0", "-q"}, 5, false, false, "", "", 0, 0, false, true, 0},
      {{"--retries=11"}, 5, false, false, "", "", 0, 0, false, false, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const Recorded run = run_tree(c.words);
    ASSERT_FALSE(run.failed) << run.err;
    ASSERT_TRUE(run.options.has_value());
    EXPECT_EQ(run.options->duration, c.duration);
    EXPECT_EQ(run.options->json_output, c.json_output);
    EXPECT_EQ(run.options->serial, c.serial);
    EXPECT_EQ(run.options->nodelist, c.nodelist);
    EXPECT_EQ(run.options->svg_path, c.svg_path);
    EXPECT_EQ(run.options->rounds, c.rounds);
    EXPECT_EQ(run.options->seed, c.seed);
    EXPECT_EQ(run.options->seed_given, c.seed_given);
    EXPECT_EQ(run.options->quiet, c.quiet);
    EXPECT_EQ(run.options->retries, c.retries);
    // A run that succeeds writes nothing to either stream.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

// The verdict flags reach the run as the strings typed, without parsing: "0.5" and "20" are their
// defaults as text.
TEST(MeshCommandTree, HandsTheVerdictFlagsAsGiven) {
  const Recorded defaults = run_tree({});
  ASSERT_TRUE(defaults.options.has_value());
  EXPECT_EQ(defaults.options->min_bandwidth, "");
  EXPECT_EQ(defaults.options->relative, "0.5");
  EXPECT_EQ(defaults.options->baseline_path, "");
  EXPECT_EQ(defaults.options->max_drop, "20");
  // Read by the run, which refuses what is out of bounds in one line of its own.
  const Recorded given = run_tree(
      {"--min-bandwidth", "9.5G", "--relative=0.25", "--baseline", "old.json", "--max-drop=12.5"});
  ASSERT_FALSE(given.failed) << given.err;
  ASSERT_TRUE(given.options.has_value());
  EXPECT_EQ(given.options->min_bandwidth, "9.5G");
  EXPECT_EQ(given.options->relative, "0.25");
  EXPECT_EQ(given.options->baseline_path, "old.json");
  EXPECT_EQ(given.options->max_drop, "12.5");
}

TEST(MeshCommandTree, RunsNothingForHelpOrABadWord) {
  // Help given as a flag, as a word or after other flags; a duration that is not a number; a word
  // that is not a flag; flags with no value; negative counts; and a seed that is not a number all
  // stop the tree before the action.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"-h"},
                                             {"help"},
                                             {"-d", "5", "--help"},
                                             {"-d", "x"},
                                             {"node1"},
                                             {"--svg"},
                                             {"--rounds", "-1"},
                                             {"--seed", "x"},
                                             {"--retries", "-1"},
                                             {"--retries"}}) {
    SCOPED_TRACE(testing::PrintToString(words));
    EXPECT_FALSE(run_tree(words).options.has_value());
  }
}

// A failing action is not a command-line error: run() still succeeds, and run_tree checks that the
// tree keeps the action's failure status.
TEST(MeshCommandTree, KeepsTheStatusTheRunEndedWith) {
  const Recorded run = run_tree({"-j"}, entry::ActionEnd::failure());
  EXPECT_TRUE(run.options.has_value());
  EXPECT_FALSE(run.failed);
}

}  // namespace
}  // namespace orvo::apps::mesh
