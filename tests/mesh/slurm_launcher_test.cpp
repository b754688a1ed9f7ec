// What the Slurm launcher reads from Slurm and the steps it asks for.
#include "mesh/slurm_launcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace orvo::mesh {
namespace {

using ::testing::ElementsAre;

TEST(SlurmLauncher, TakesEachNodesAddressFromScontrol) {
  // Addresses come back in the order of names, not of scontrol's lines. Only the exact key
  // NodeAddr counts, so NodeAddr2 on node1's line is ignored, and an IPv6 address is taken as
  // written.
  const std::string output =
      "NodeName=node2 Arch=x86_64 CoresPerSocket=1 CPUAlloc=0 NodeAddr=198.18.0.12 "
      "NodeHostName=node2 Version=22.05.8\n"
      "NodeName=node10 Arch=x86_64 NodeAddr=fe80::1 NodeHostName=node10\n"
      "NodeName=node1 Arch=x86_64 NodeAddr=198.18.0.11 NodeHostName=node1 Reason=x NodeAddr2=no\n";
  const std::vector<std::string> names{"node1", "node2", "node10"};
  const Expected<std::vector<MeshNode>> nodes = node_addresses(output, names);
  ASSERT_TRUE(nodes) << nodes.error().message();
  ASSERT_EQ(nodes->size(), 3U);
  EXPECT_EQ((*nodes)[0].name, "node1");
  EXPECT_EQ((*nodes)[0].address, "198.18.0.11");
  EXPECT_EQ((*nodes)[1].address, "198.18.0.12");
  EXPECT_EQ((*nodes)[2].address, "fe80::1");
}

TEST(SlurmLauncher, ANodeScontrolDoesNotNameIsAnError) {
  const std::vector<std::string> names{"node1", "node3"};
  const Expected<std::vector<MeshNode>> nodes =
      node_addresses("NodeName=node1 NodeAddr=198.18.0.11\nNodeName=node31 NodeAddr=x\n", names);
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().message(), "no address for node node3");
}

TEST(SlurmLauncher, ReadsTheTimeLeftAsSqueueWritesIt) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> seconds;
  };
  // The accepted forms are seconds, minutes:seconds, hours:minutes:seconds, and
  // days-hours:minutes:seconds. For example, 3-04:00:01 = 3 × 86400 + 4 × 3600 + 1 = 273601.
  // UNLIMITED, NOT_SET and INVALID give no limit rather than an error.
  const Case cases[] = {
      {"2:10\n", 130},
      {"59", 59},
      {"1:02:05\n", 3725},
      {"3-04:00:01\n", 273601},
      {"0:00", 0},
      {"UNLIMITED\n", std::nullopt},
      {"NOT_SET\n", std::nullopt},
      {"INVALID\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Expected<std::optional<std::chrono::seconds>> left = parse_time_left(c.text);
    ASSERT_TRUE(left) << left.error().message();
    ASSERT_EQ(left->has_value(), c.seconds.has_value());
    if (c.seconds) {
      EXPECT_EQ((*left)->count(), *c.seconds);
    }
  }
  // Rejected: empty text, four fields, days with only two fields, non-digits, a sign, an empty
  // field, and squeue's own error text.
  for (const std::string_view bad : {"", "\n", "1:2:3:4", "2-10:00", "1:x0", "-1:00", "1::00",
                                     "squeue: error: Invalid job id specified"}) {
    SCOPED_TRACE(bad);
    const Expected<std::optional<std::chrono::seconds>> left = parse_time_left(bad);
    ASSERT_FALSE(left);
    EXPECT_THAT(left.error().message(),
                ::testing::StartsWith("squeue gave no time left that can be read: \""));
  }
}

TEST(SlurmLauncher, OutsideAnAllocationSaysSo) {
  // Removing SLURM_JOB_ID makes from_environment see no allocation. A SignalIntake is taken only
  // because from_environment requires one.
  ASSERT_EQ(::unsetenv("SLURM_JOB_ID"), 0);
  Expected<sys::SignalIntake> signals = sys::SignalIntake::take();
  ASSERT_TRUE(signals) << signals.error().message();
  const Expected<std::unique_ptr<SlurmLauncher>> launcher =
      SlurmLauncher::from_environment(*signals);
  ASSERT_FALSE(launcher);
  EXPECT_EQ(launcher.error().message(),
            "not inside a Slurm allocation: run orvo-mesh under salloc or sbatch (SLURM_JOB_ID is "
            "not set)");
}

}  // namespace
}  // namespace orvo::mesh
