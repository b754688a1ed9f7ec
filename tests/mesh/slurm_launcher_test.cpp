// What the Slurm launcher reads from Slurm and the steps it asks for.
#include "mesh/slurm_launcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace orvo::mesh {
namespace {

using ::testing::ElementsAre;

TEST(SlurmLauncher, TakesEachNodesAddressFromScontrol) {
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

TEST(SlurmLauncher, OutsideAnAllocationSaysSo) {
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
