// The test cluster itself, proven with real Slurm commands and the real orvo-benchmark: 32 nodes
// with their own names and addresses answering one step, steps reaching each other by address over
// shaped and unshaped links, and nothing left on any node once salloc is told to stop.
#include "slurm/slurm_cluster.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/source_tree.hpp"

namespace orvo::testing {
namespace {

// As many as the largest allocation the tests of what runs on Slurm use.
constexpr int kNodes = 32;

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, end - start);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The port a server step printed first, once it has printed all of it.
bool holds_port(const std::string& out) {
  static const std::regex kPort("^[0-9]+([^0-9]|$)");
  return std::regex_search(out, kPort);
}

// The average bandwidth in a client's JSON result, or -1 when there is none.
double average_bps(const std::string& json) {
  static const std::regex kAverage("\"avg_bps\": *([0-9.eE+-]+)");
  std::smatch match;
  return std::regex_search(json, match, kAverage) ? std::stod(match[1]) : -1;
}

class SlurmClusterTest : public ::testing::Test {
 protected:
  // One cluster for the whole program: starting one costs seconds.
  static void SetUpTestSuite() {
    unavailable_ = slurm_cluster_unavailable();
    if (!unavailable_.empty()) return;
    Expected<std::unique_ptr<SlurmCluster>> started = SlurmCluster::up(kNodes);
    if (started) {
      cluster_ = std::move(*started);
    } else {
      failure_ = started.error().message();
    }
  }

  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    if (!unavailable_.empty()) GTEST_SKIP() << "Slurm cluster unavailable: " << unavailable_;
    ASSERT_NE(cluster_, nullptr) << failure_;
  }

  // Every test leaves the cluster as it found it: no job, no step, nothing on the nodes.
  void TearDown() override {
    if (cluster_ != nullptr) {
      EXPECT_TRUE(cluster_->wait_idle()) << leftovers();
    }
  }

  static std::string leftovers() {
    const std::vector<std::string> none;
    std::string text = "jobs:";
    for (const std::string& job : cluster_->jobs().value_or(none)) text += " " + job;
    text += "\nsteps:";
    for (const std::string& step : cluster_->steps().value_or(none)) text += " " + step;
    return text + "\non the nodes:\n" + listing(cluster_->node_processes());
  }

  // A step of `job` on `node`, sharing the allocation with the job's other steps.
  static std::vector<std::string> step_on(const std::string& job, int node,
                                          const std::vector<std::string>& command) {
    std::vector<std::string> argv = {"srun", "--jobid=" + job,         "-N1",       "-n1",
                                     "-w",   SlurmCluster::name(node), "--overlap", "-u"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  static std::vector<std::string> server_command() {
    return {tool_path(), "network", "server", "-j"};
  }

  static std::unique_ptr<SlurmCluster> cluster_;
  static std::string unavailable_;
  static std::string failure_;
};

std::unique_ptr<SlurmCluster> SlurmClusterTest::cluster_;
std::string SlurmClusterTest::unavailable_;
std::string SlurmClusterTest::failure_;

// One step of a task on every node of the whole cluster: each answers with its own name and
// address, and Slurm knows each node by that address.
TEST_F(SlurmClusterTest, EveryNodeHasItsOwnNameAndAddress) {
  const Outcome step = cluster_->run_in_allocation(
      kNodes, {"srun", "--ntasks=" + std::to_string(kNodes), "--ntasks-per-node=1", "sh", "-c",
               "echo \"$(hostname) $(hostname -I)\""});
  std::vector<std::string> expected;
  std::vector<std::string> known;
  for (int node = 1; node <= kNodes; ++node) {
    expected.push_back(SlurmCluster::name(node) + " " + cluster_->address(node));
    known.push_back("NodeName=" + SlurmCluster::name(node) +
                    " NodeAddr=" + cluster_->address(node));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_lines(step.out), expected) << step.err;
  EXPECT_EQ(step.status, 0) << step.err;
  // Alone on the machine, the cluster has the addresses its users are told about.
  if (cluster_->controller_address() == "198.18.0.1") {
    EXPECT_EQ(cluster_->address(2), "198.18.0.12");
    EXPECT_EQ(cluster_->address(kNodes), "198.18.0.42");
  }

  // One line a node: "NodeName=node3 Arch=x86_64 ... NodeAddr=198.18.0.13 NodeHostName=...".
  const Outcome shown = run_process({"scontrol", "show", "node", "-o"}, {.env = cluster_->env()});
  std::vector<std::string> listed;
  static const std::regex kNode("^(NodeName=[^ ]+) .* (NodeAddr=[^ ]+) ");
  for (const std::string& line : sorted_lines(shown.out)) {
    std::smatch match;
    if (std::regex_search(line, match, kNode)) listed.push_back(match.str(1) + " " + match.str(2));
  }
  std::sort(known.begin(), known.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, known) << shown.out << shown.err;
}

// A server step on node1, clients on node2 and node3 reaching it by address; the link from node1
// to node2 is shaped to 100 Mbit/s, and the clients' tests are reversed (data flows from the
// server to the client), so node2's client measures the shaped link and node3's an open one.
TEST_F(SlurmClusterTest, ClientStepsReachAServerStepOverShapedAndOpenLinks) {
  ASSERT_TRUE(cluster_->shape(1, 2, "100mbit"));
  std::unique_ptr<Session> allocation = cluster_->start_in_allocation(kNodes, {"sleep", "300"});
  // salloc starts its command once the allocation is granted.
  const pid_t holder = SlurmCluster::allocated_command(allocation->pid());
  ASSERT_GT(holder, 0) << allocation->err();
  const std::vector<std::string> jobs = cluster_->jobs().value_or(std::vector<std::string>{});
  ASSERT_EQ(jobs.size(), 1u) << allocation->err();

  Session server(step_on(jobs[0], 1, server_command()), {.env = cluster_->env()});
  ASSERT_TRUE(server.read_until(holds_port)) << server.out() << server.err();
  const std::string port = std::to_string(std::stoi(server.out()));

  std::vector<double> bps;
  for (const int node : {2, 3}) {
    SCOPED_TRACE(SlurmCluster::name(node));
    const Outcome client = run_process(step_on(jobs[0], node,
                                               {tool_path(), "network", "client", "-H",
                                                cluster_->address(1), "-p", port, "-d", "2", "-j"}),
                                       {.env = cluster_->env()});
    EXPECT_EQ(client.status, 0) << client.err;
    EXPECT_EQ(client.out.front(), '{') << client.out;
    bps.push_back(average_bps(client.out));
  }
  EXPECT_GT(bps[0], 80e6);
  EXPECT_LT(bps[0], 105e6);
  EXPECT_GT(bps[1], 5 * bps[0]);

  // The allocation ends with salloc's command, and the server's step with it.
  ::kill(holder, SIGTERM);
  allocation->wait();
  server.wait();
}

// salloc told to stop (SIGTERM) while a server step runs: the allocation is given up, the step
// cancelled, and neither orvo-benchmark nor its iperf3 is left on the node.
TEST_F(SlurmClusterTest, SigtermToSallocLeavesNothingOnTheNodes) {
  std::vector<std::string> command = {"srun", "-N1", "-n1", "-w", "node1", "--overlap", "-u"};
  const std::vector<std::string> server = server_command();
  command.insert(command.end(), server.begin(), server.end());
  std::unique_ptr<Session> salloc = cluster_->start_in_allocation(2, command);
  ASSERT_TRUE(salloc->read_until(holds_port)) << salloc->out() << salloc->err();

  const std::string running = listing(cluster_->node_processes());
  EXPECT_NE(running.find("node1 "), std::string::npos) << running;
  EXPECT_NE(running.find("orvo-benchmark network server -j"), std::string::npos) << running;
  EXPECT_NE(running.find("iperf3"), std::string::npos) << running;
  EXPECT_EQ(running.find("node2 "), std::string::npos) << running;
  ASSERT_EQ(cluster_->steps().value_or(std::vector<std::string>{}).size(), 1u);

  salloc->signal(SIGTERM);
  EXPECT_NE(salloc->wait(), 0) << salloc->err();
  EXPECT_TRUE(cluster_->wait_idle()) << leftovers();
}

}  // namespace
}  // namespace orvo::testing
