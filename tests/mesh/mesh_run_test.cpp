// The mesh run's refusals before its first step: what it finds up front, over a launcher that
// records what was asked of it.
#include "mesh/mesh_run.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

// Each case names only the options it sets; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::mesh {
namespace {

// An allocation of node1..node16 that starts nothing: each call is counted.
class CountingLauncher final : public Launcher {
 public:
  // Names node1 to node16 in order and counts each listing, so a test can tell whether a refusal
  // came before the allocation was read; these sixteen names are what the hostlist node[1-16] in
  // the nodelist test stands for.
  Expected<std::vector<std::string>> nodes() override {
    ++node_lists;
    std::vector<std::string> names;
    for (int i = 1; i <= 16; ++i) names.push_back("node" + std::to_string(i));
    return names;
  }
  // Always fails with "no addresses here", so a run that passes every up-front check stops at this
  // point; the tests take that message as the sign that the options were accepted.
  Expected<std::vector<MeshNode>> addresses(std::span<const std::string> /*names*/) override {
    ++address_lookups;
    return fail("no addresses here");
  }
  // Echoes the command back and counts the step; every test here expects zero steps, since each
  // run ends at a refusal or at the address lookup.
  std::vector<std::string> on_every_node(std::span<const std::string> /*nodes*/,
                                         std::span<const std::string> command) override {
    ++steps;
    return {command.begin(), command.end()};
  }
  void clean_up() override {}

  // The counters are never reset, so within one test they add up over every run made there; a zero
  // checked after a loop covers all of its cases.
  int node_lists = 0;
  int address_lookups = 0;
  int steps = 0;
};

class MeshRunRefusal : public ::testing::Test {
 protected:
  // Takes the signal intake once per test, and a failure ends the test here with the error's
  // message. It is held in an optional because it exists only once take succeeds, and run
  // dereferences it.
  void SetUp() override {
    Expected<sys::SignalIntake> taken = sys::SignalIntake::take();
    ASSERT_TRUE(taken) << taken.error().message();
    signals_.emplace(std::move(*taken));
  }

  MeshOutcome run(const MeshOptions& options) {
    // Every run goes through the counting launcher, with ORVO_MESH_BINARY and "__agent" as the
    // command and the intake taken in SetUp.
    return run_mesh_with(launcher_, options, {ORVO_MESH_BINARY, "__agent"}, *signals_);
  }

  CountingLauncher launcher_;
  std::optional<sys::SignalIntake> signals_;
};

TEST_F(MeshRunRefusal, AHeatmapPathThatCannotBeWrittenIsRefusedBeforeAnything) {
  orvo::testing::TempDir dir;
  const std::string file = dir.write("file", "x");
  struct Case {
    std::string path;
    std::string why;
  };
  // Three ways a path fails: the temporary directory itself, a file under a missing directory (the
  // reason names that directory), and a path beneath a regular file.
  const std::vector<Case> cases{
      {dir.path().string(), "is a directory"},
      {dir.file("none/mesh.svg"), dir.file("none") + ": no such file or directory"},
      {file + "/mesh.svg", "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    MeshOptions options;
    options.svg_path = c.path;
    const MeshOutcome outcome = run(options);
    EXPECT_EQ(outcome.status, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message(), "cannot write the heatmap to " + c.path + ": " + c.why);
  }
  EXPECT_EQ(launcher_.node_lists, 0);
  EXPECT_EQ(launcher_.address_lookups, 0);
  EXPECT_EQ(launcher_.steps, 0);
}

// node[1,17] asks for node1 and node17, and only the second lies outside node1..node16, so it
// alone is named, with the allocation written back as a range. Node listings are not checked for
// zero, since the allocation must be read to compare against.
TEST_F(MeshRunRefusal, ANodeOutsideTheAllocationIsNamedWithTheAllocationsHostlist) {
  MeshOptions options;
  options.nodelist = "node[1,17]";
  const MeshOutcome outcome = run(options);
  EXPECT_EQ(outcome.status, 1);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message(),
            "node node17 of --nodelist is not in this allocation (node[1-16])");
  EXPECT_EQ(launcher_.address_lookups, 0);
  EXPECT_EQ(launcher_.steps, 0);
}

TEST_F(MeshRunRefusal, MoreThanTenRetriesAreRefusedBeforeAnything) {
  MeshOptions options;
  // One above the limit is refused before the allocation is read.
  options.retries = kMaxRetries + 1;
  const MeshOutcome refused = run(options);
  EXPECT_EQ(refused.status, 1);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), "--retries must be from 0 to 10");
  EXPECT_EQ(launcher_.node_lists, 0);
  // Ten is taken: the run goes on to the nodes' addresses, which this launcher has none of.
  options.retries = kMaxRetries;
  const MeshOutcome taken = run(options);
  ASSERT_TRUE(taken.error);
  EXPECT_EQ(taken.error->message(), "no addresses here");
  // Exactly one lookup, since the refused run never got this far.
  EXPECT_EQ(launcher_.address_lookups, 1);
  EXPECT_EQ(launcher_.steps, 0);
}

TEST_F(MeshRunRefusal, AnInterfaceNameLinuxCannotHaveIsRefusedBeforeAnything) {
  // Sixteen characters, a '/', a ':', a space, "." and ".." are all refused; the message names
  // only the length and the three characters, yet the last two names are refused too.
  for (const char* name : {"sixteen-chars-ab", "ib0/1", "eth0:1", "ib 0", ".", ".."}) {
    SCOPED_TRACE(name);
    MeshOptions options;
    options.interface = name;
    const MeshOutcome refused = run(options);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->message(),
              "--interface must name a network interface (at most 15 characters, none of them "
              "'/', ':' or a space): \"" +
                  std::string(name) + "\"");
    EXPECT_EQ(launcher_.node_lists, 0);
  }
  MeshOptions options;
  // Fifteen characters is the longest name taken.
  options.interface = "fifteen-chars-a";
  const MeshOutcome taken = run(options);
  ASSERT_TRUE(taken.error);
  EXPECT_EQ(taken.error->message(), "no addresses here");
}

TEST_F(MeshRunRefusal, VerdictFlagsAndABaselineThatCannotServeAreRefusedBeforeAnything) {
  orvo::testing::TempDir dir;
  const std::string truncated = dir.write("truncated.json", "{\"nodes\": [");
  struct Case {
    std::string name;
    MeshOptions options;
    std::string error;
  };
  // Each case sets one option through designated initializers, hence the warning turned off above;
  // the baseline cases show that opening and parsing the file are among the up-front checks.
  const std::vector<Case> cases{
      {"a rate that is none",
       {.min_bandwidth = "fast"},
       "--min-bandwidth must be a rate in bit/s above 0, such as 9.5G, 800M or 100k, not \"fast\""},
      {"a fraction beyond 1",
       {.relative = "2"},
       "--relative must be a number above 0 and at most 1, not \"2\""},
      {"a drop of 100%",
       {.max_drop = "100"},
       "--max-drop must be a percentage above 0 and below 100, not \"100\""},
      {"a baseline that is not there",
       {.baseline_path = dir.file("none.json")},
       "cannot read the baseline " + dir.file("none.json") + ": open " + dir.file("none.json") +
           ": no such file or directory"},
      {"a baseline cut short",
       {.baseline_path = truncated},
       "cannot read the baseline " + truncated + ": not JSON: incomplete JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MeshOutcome outcome = run(c.options);
    EXPECT_EQ(outcome.status, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message(), c.error);
  }
  EXPECT_EQ(launcher_.node_lists, 0);
  EXPECT_EQ(launcher_.steps, 0);
  // A readable baseline lets the run go on, to the addresses this launcher has none of.
  const std::string earlier = dir.write("earlier.json", R"({"nodes": [], "pairs": []})");
  // A baseline with empty nodes and pairs lists is enough to pass.
  const MeshOutcome taken = run({.baseline_path = earlier});
  ASSERT_TRUE(taken.error);
  EXPECT_EQ(taken.error->message(), "no addresses here");
}

}  // namespace
}  // namespace orvo::mesh
