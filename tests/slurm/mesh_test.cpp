// orvo-mesh run for real: salloc over a Slurm cluster of network-namespace nodes, the real
// orvo-benchmark and iperf3 on every node, one directed link shaped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "slurm/mesh_document.hpp"
#include "slurm/slurm_cluster.hpp"
#include "support/proc.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr int kNodes = 4;
constexpr double kShapedBps = 100e6;

std::string mesh_path() { return ORVO_MESH_BINARY; }

class MeshOnSlurm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unavailable_ = slurm_cluster_unavailable();
    if (!unavailable_.empty()) return;
    Expected<std::unique_ptr<SlurmCluster>> started = SlurmCluster::up(kNodes);
    if (!started) {
      failure_ = started.error().message();
      return;
    }
    cluster_ = std::move(*started);
    // node1 sends to node2 at 100 Mbit/s; every other link is the namespaces' own speed.
    if (Expected<void> shaped = cluster_->shape(1, 2, "100mbit"); !shaped) {
      failure_ = shaped.error().message();
      cluster_.reset();
    }
  }

  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    if (!unavailable_.empty()) GTEST_SKIP() << "Slurm cluster unavailable: " << unavailable_;
    ASSERT_NE(cluster_, nullptr) << failure_;
  }

  void TearDown() override {
    if (cluster_ == nullptr) return;
    EXPECT_TRUE(cluster_->wait_idle()) << "on the nodes:\n" << listing(cluster_->node_processes());
  }

  static Outcome mesh(const std::vector<std::string>& flags, int nodes = kNodes) {
    std::vector<std::string> command{mesh_path()};
    command.insert(command.end(), flags.begin(), flags.end());
    return cluster_->run_in_allocation(nodes, command, 180);
  }

  static std::unique_ptr<SlurmCluster> cluster_;
  static std::string unavailable_;
  static std::string failure_;
};

std::unique_ptr<SlurmCluster> MeshOnSlurm::cluster_;
std::string MeshOnSlurm::unavailable_;
std::string MeshOnSlurm::failure_;

TEST_F(MeshOnSlurm, MeasuresEveryOrderedPairAndFindsTheSlowLink) {
  TempDir dir;
  const std::string svg = dir.file("mesh.svg");
  // Healthy pairs here share a loaded machine's cores and may fall to a third of the median: the
  // floor is the one this test holds every other pair to (5 times the shaped link).
  const Outcome run = mesh({"-d", "2", "-j", "--svg", svg, "--min-bandwidth", "500M"});
  // Every pair measured, and one slow: the verdict's own status.
  ASSERT_EQ(run.status, 2) << run.out << run.err;
  // Standard error is no terminal here: a line a round, as in a batch job's log.
  EXPECT_THAT(run.err, MatchesRegex("round 1 of 3: 4 of 12 pairs measured, 0 failed, about "
                                    "[0-9]+ s left\n"
                                    "round 2 of 3: 8 of 12 pairs measured, 0 failed, about "
                                    "[0-9]+ s left\n"
                                    "round 3 of 3: 12 of 12 pairs measured, 0 failed\n"));
  const boost::json::object mesh = document(run);
  EXPECT_EQ(number(mesh, "duration"), 2);
  EXPECT_TRUE(mesh.at("sampled_rounds").is_null());
  EXPECT_TRUE(mesh.at("seed").is_null());
  EXPECT_THAT(text(mesh, "job_id"), MatchesRegex("[0-9]+"));
  EXPECT_THAT(text(mesh, "started_at"),
              MatchesRegex("20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z"));
  EXPECT_THAT(text(mesh, "version"), MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ(text(mesh, "schedule"), "rounds");
  EXPECT_EQ(number(mesh, "rounds"), kNodes - 1);
  EXPECT_GE(number(mesh, "elapsed_s"), (kNodes - 1) * 2.0);

  const boost::json::array& nodes = mesh.at("nodes").as_array();
  ASSERT_EQ(nodes.size(), static_cast<std::size_t>(kNodes));
  for (int node = 1; node <= kNodes; ++node) {
    const boost::json::object& entry = nodes[static_cast<std::size_t>(node - 1)].as_object();
    EXPECT_EQ(text(entry, "name"), SlurmCluster::name(node));
    EXPECT_EQ(text(entry, "address"), cluster_->address(node));
  }

  const boost::json::array& pairs = mesh.at("pairs").as_array();
  ASSERT_EQ(pairs.size(), static_cast<std::size_t>(kNodes * (kNodes - 1)));
  std::set<std::pair<std::string, std::string>> seen;
  double slowest_other = 1e30;
  for (const boost::json::value& value : pairs) {
    const boost::json::object& pair = value.as_object();
    const std::string client = text(pair, "client");
    const std::string server = text(pair, "server");
    SCOPED_TRACE(client + " <- " + server);
    EXPECT_NE(client, server);
    EXPECT_TRUE(seen.emplace(client, server).second);
    EXPECT_FALSE(pair.contains("error")) << text(pair, "error");
    const double received = number(member(pair, "result"), "avg_bps");
    // Round trips come from the sending side, the server.
    EXPECT_GT(number(member(pair, "server_result"), "avg_ms"), 0);
    if (client == "node2" && server == "node1") {
      EXPECT_GT(received, 0.7 * kShapedBps);
      EXPECT_LT(received, 1.1 * kShapedBps);
    } else {
      slowest_other = std::min(slowest_other, received);
    }
  }
  // The one shaped link stands out: every other pair, under the cross-traffic of its round, is
  // far faster.
  EXPECT_GT(slowest_other, 5 * kShapedBps);
  // And the verdict names it, alone.
  const boost::json::object& verdict = member(mesh, "verdict");
  EXPECT_EQ(number(verdict, "status"), 2);
  const boost::json::array& slow = verdict.at("slow").as_array();
  ASSERT_EQ(slow.size(), 1U) << boost::json::serialize(verdict);
  EXPECT_EQ(text(slow[0].as_object(), "client"), "node2");
  EXPECT_EQ(text(slow[0].as_object(), "server"), "node1");
  const boost::json::array& suspects = verdict.at("suspects").as_array();
  ASSERT_EQ(suspects.size(), 1U) << boost::json::serialize(verdict);
  EXPECT_EQ(text(suspects[0].as_object(), "kind"), "link");

  const std::string heatmap = slurp(svg);
  EXPECT_THAT(heatmap, HasSubstr("<svg"));
  for (int node = 1; node <= kNodes; ++node) {
    EXPECT_THAT(heatmap, HasSubstr(SlurmCluster::name(node)));
  }
  EXPECT_THAT(heatmap, HasSubstr("node2 &lt;- node1: "));
  EXPECT_THAT(heatmap, HasSubstr("this link only"));
}

TEST_F(MeshOnSlurm, TextFormShowsBothMatricesAndTheRun) {
  const Outcome run = mesh({"-d", "1", "--quiet", "--min-bandwidth", "500M"});
  ASSERT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  // The verdict first, what a person reads first.
  EXPECT_THAT(run.out, MatchesRegex("Verdict: 1 of 12 pairs slow \\(below [^\n]*\\); 0 failed\n"
                                    "  node2 <- node1: [0-9.]+ [GM]bps, this link only\n"
                                    "\nBandwidth in (.|\n)*"));
  for (int node = 1; node <= kNodes; ++node) {
    EXPECT_THAT(run.out, HasSubstr(SlurmCluster::name(node)));
  }
  EXPECT_THAT(run.out, HasSubstr("µs"));
  EXPECT_THAT(run.out, HasSubstr("4 nodes, 3 rounds, "));
  EXPECT_THAT(run.out, HasSubstr("\norvo-mesh "));
  EXPECT_THAT(run.out, HasSubstr(", job "));
}

// Two of the three rounds, as seed 7 chooses them (rounds 1 and 2): only their pairs, each
// measured, the choice named; more rounds than there are is refused before any step.
TEST_F(MeshOnSlurm, RoundsMeasuresTheRoundsItsSeedChooses) {
  // Neither round holds the shaped link; the floor is the one the matrix test holds healthy
  // pairs to, so that the status is that of every pair measured.
  const Outcome run =
      mesh({"-d", "1", "-j", "-q", "--rounds", "2", "--seed", "7", "--min-bandwidth", "500M"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const boost::json::object sampled = document(run);
  EXPECT_EQ(number(sampled, "rounds"), 2);
  EXPECT_EQ(number(sampled, "seed"), 7);
  EXPECT_EQ(boost::json::serialize(sampled.at("sampled_rounds")), "[1,2]");
  const boost::json::array& pairs = sampled.at("pairs").as_array();
  ASSERT_EQ(pairs.size(), 8U);
  std::set<std::pair<std::string, std::string>> seen;
  for (const boost::json::value& value : pairs) {
    const boost::json::object& pair = value.as_object();
    EXPECT_FALSE(pair.contains("error")) << text(pair, "error");
    seen.emplace(text(pair, "client"), text(pair, "server"));
  }
  std::set<std::pair<std::string, std::string>> expected;
  for (int shift : {1, 2}) {
    for (int node = 1; node <= kNodes; ++node) {
      expected.emplace(SlurmCluster::name(node),
                       SlurmCluster::name((node - 1 + shift) % kNodes + 1));
    }
  }
  EXPECT_EQ(seen, expected);

  const Outcome refused = mesh({"--rounds", "4"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: --rounds 4 is more than the 3 rounds of 4 nodes\n");
}

TEST_F(MeshOnSlurm, SerialOverANodelistMeasuresThoseNodesOnePairAtATime) {
  const Outcome run = mesh({"--serial", "-w", "node[1-2,4]", "-d", "1", "-j"});
  // The shaped link, node1 to node2, is among them: slow.
  ASSERT_EQ(run.status, 2) << run.out << run.err;
  const boost::json::object mesh = document(run);
  EXPECT_EQ(text(mesh, "schedule"), "serial");
  EXPECT_EQ(number(mesh, "rounds"), 6);
  const boost::json::array& nodes = mesh.at("nodes").as_array();
  ASSERT_EQ(nodes.size(), 3U);
  EXPECT_EQ(text(nodes[2].as_object(), "name"), "node4");
  const boost::json::array& pairs = mesh.at("pairs").as_array();
  ASSERT_EQ(pairs.size(), 6U);
  for (const boost::json::value& pair : pairs) {
    EXPECT_NE(text(pair.as_object(), "client"), "node3");
    EXPECT_NE(text(pair.as_object(), "server"), "node3");
    EXPECT_FALSE(pair.as_object().contains("error"));
  }
}

// orvo-mesh run with `flags`, an `iperf3` first on PATH that is `script` (its lines after
// "#!/bin/sh") written into `dir`. The steps inherit the caller's PATH, as Slurm's steps do.
std::vector<std::string> with_iperf3(const TempDir& dir, const std::string& script,
                                     const std::vector<std::string>& flags) {
  const std::string fake = dir.write("iperf3", "#!/bin/sh\n" + script);
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  std::vector<std::string> command{"env", "PATH=" + dir.path().string() + ":/usr/bin:/bin",
                                   mesh_path()};
  command.insert(command.end(), flags.begin(), flags.end());
  return command;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// node3's server cannot start: the node says why once, the pairs it sends say only that it had
// none, the pairs it receives carry their client's own error, and no word of srun's is taken for
// a cause; the other nodes' six pairs are measured.
TEST_F(MeshOnSlurm, ANodeWhoseIperf3FailsFailsItsSixPairsAndTheOthersAreMeasured) {
  TempDir dir;
  // iperf3 on node3 fails as a broken install would; elsewhere the real one runs.
  const std::string broken =
      "if [ \"$SLURMD_NODENAME\" = node3 ]; then\n"
      "  echo 'iperf3: error while loading shared libraries' >&2\n"
      "  exit 127\n"
      "fi\n"
      "exec /usr/bin/iperf3 \"$@\"\n";
  const std::string no_server = "Error running server: iperf3 server ended: exit status 127";
  const std::string no_client =
      "Error running client: failed to run iperf3 client: exit status 127";
  const Outcome run =
      cluster_->run_in_allocation(kNodes, with_iperf3(dir, broken, {"-d", "1", "-j", "-q"}), 180);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const boost::json::object mesh = document(run);
  for (const boost::json::value& value : mesh.at("nodes").as_array()) {
    const boost::json::object& node = value.as_object();
    EXPECT_EQ(text(node, "error"), text(node, "name") == "node3" ? no_server : "")
        << text(node, "name");
  }
  int failed = 0;
  int measured = 0;
  for (const boost::json::value& value : mesh.at("pairs").as_array()) {
    const boost::json::object& pair = value.as_object();
    SCOPED_TRACE(text(pair, "client") + " <- " + text(pair, "server"));
    EXPECT_THAT(text(pair, "error"), Not(HasSubstr("srun:")));
    if (text(pair, "server") == "node3") {
      ++failed;
      EXPECT_EQ(text(pair, "error"), "no server on node3");
      EXPECT_FALSE(pair.contains("result"));
      EXPECT_EQ(number(pair, "tries"), 0) << "a test against no server";
    } else if (text(pair, "client") == "node3") {
      ++failed;
      EXPECT_EQ(text(pair, "error"), no_client);
      EXPECT_FALSE(pair.contains("result"));
    } else {
      ++measured;
      EXPECT_FALSE(pair.contains("error")) << text(pair, "error");
      EXPECT_GT(number(member(pair, "result"), "avg_bps"), 0);
    }
  }
  EXPECT_EQ(failed, 6);
  EXPECT_EQ(measured, 6);

  const Outcome text_form =
      cluster_->run_in_allocation(kNodes, with_iperf3(dir, broken, {"-d", "1", "-q"}), 180);
  EXPECT_EQ(text_form.status, 1) << text_form.out << text_form.err;
  EXPECT_THAT(text_form.out,
              HasSubstr("\nNodes without a server:\n  node3: " + no_server + "\n\n"));
  // Once in the verdict, which names the node behind the failures, and once among them.
  const std::size_t matrices = text_form.out.find("\n\n");
  ASSERT_NE(matrices, std::string::npos) << text_form.out;
  EXPECT_THAT(text_form.out.substr(0, matrices),
              HasSubstr("\n  node3: failed on 6 of 6 pairs: " + no_server + "\n"));
  EXPECT_EQ(occurrences(text_form.out.substr(matrices), no_server), 1U) << text_form.out;
  EXPECT_EQ(occurrences(text_form.out, no_client), 3U) << text_form.out;
  EXPECT_THAT(text_form.out, HasSubstr("\n3 pairs failed: no server on node3\n"));
  EXPECT_THAT(text_form.out, Not(HasSubstr("srun:")));
}

// A pair whose first try fails is tried again at the end of the run (--retries 1 by default) and
// judged by its second: measured, two tries, and the run's status that of every pair measured (2,
// for the shaped link is slow).
TEST_F(MeshOnSlurm, APairThatFailsItsFirstTryIsMeasuredOnItsSecond) {
  TempDir dir;
  // node2's first iperf3 client fails, as a connection reset under load would; every other
  // iperf3 is the real one. The nodes share this file system, and mkdir succeeds only once.
  const std::string once =
      "if [ \"$SLURMD_NODENAME\" = node2 ] && [ \"$1\" = -c ] &&\n"
      "   mkdir " +
      dir.file("failed") +
      " 2>/dev/null; then\n"
      "  echo 'iperf3: error - control socket has closed unexpectedly' >&2\n"
      "  exit 1\n"
      "fi\n"
      "exec /usr/bin/iperf3 \"$@\"\n";
  const Outcome run =
      cluster_->run_in_allocation(kNodes, with_iperf3(dir, once, {"-d", "1", "-j", "-q"}), 180);
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(std::filesystem::exists(dir.file("failed"))) << "node2's client never failed";
  const boost::json::object mesh = document(run);
  const boost::json::array& pairs = mesh.at("pairs").as_array();
  ASSERT_EQ(pairs.size(), static_cast<std::size_t>(kNodes * (kNodes - 1)));
  for (const boost::json::value& value : pairs) {
    const boost::json::object& pair = value.as_object();
    SCOPED_TRACE(text(pair, "client") + " <- " + text(pair, "server"));
    EXPECT_FALSE(pair.contains("error")) << text(pair, "error");
    EXPECT_GT(number(member(pair, "result"), "avg_bps"), 0);
    EXPECT_GT(number(member(pair, "server_result"), "avg_ms"), 0);
    // Round 1 has node2 receive from node3: its first client.
    const bool retried = text(pair, "client") == "node2" && text(pair, "server") == "node3";
    EXPECT_EQ(number(pair, "tries"), retried ? 2 : 1);
  }
}

TEST_F(MeshOnSlurm, NodesOutsideTheAllocationAreRefused) {
  const Outcome run = mesh({"-w", "node[1,9]"}, 2);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: node node9 of --nodelist is not in this allocation (node[1-2])\n");
}

TEST_F(MeshOnSlurm, AHeatmapPathThatCannotBeWrittenIsRefusedBeforeAnyStep) {
  TempDir dir;
  const std::string svg = dir.file("none/mesh.svg");
  const Outcome run = mesh({"-d", "1", "--svg", svg});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: cannot write the heatmap to " + svg + ": " + dir.file("none") +
                         ": no such file or directory\n");
}

TEST_F(MeshOnSlurm, RefusesToRunWithoutTheOrvoBenchmarkBesideIt) {
  TempDir dir;
  const std::string alone = dir.file("orvo-mesh");
  std::filesystem::copy_file(mesh_path(), alone);
  const Outcome run = cluster_->run_in_allocation(kNodes, {alone, "-d", "1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: orvo-benchmark is not beside orvo-mesh: " +
                         dir.file("orvo-benchmark") + ": no such file or directory\n");
}

// The iperf3 clients running on the nodes.
std::set<pid_t> iperf3_clients(const SlurmCluster& cluster) {
  std::set<pid_t> clients;
  for (const NodeProcess& process : cluster.node_processes()) {
    if (process.command_line.find("iperf3 -c") != std::string::npos) clients.insert(process.pid);
  }
  return clients;
}

// Waits until a run of tests longer than a second measures its second round: an iperf3 client
// that is none of those that ran in the first second of the first. False after a minute.
bool wait_for_second_round(const SlurmCluster& cluster) {
  std::set<pid_t> first;
  std::optional<std::chrono::steady_clock::time_point> first_seen;
  for (int tries = 0; tries < 600; ++tries) {
    const std::set<pid_t> clients = iperf3_clients(cluster);
    const auto now = std::chrono::steady_clock::now();
    if (!first_seen && !clients.empty()) first_seen = now;
    if (first_seen && now - *first_seen < std::chrono::seconds(1)) {
      first.insert(clients.begin(), clients.end());
    } else if (first_seen &&
               std::ranges::any_of(clients, [&](pid_t pid) { return !first.contains(pid); })) {
      return true;
    }
    ::usleep(100'000);
  }
  return false;
}

TEST_F(MeshOnSlurm, SigtermMidRunPrintsWhatWasMeasuredWithinTwoSecondsAndLeavesNothing) {
  std::unique_ptr<Session> salloc =
      cluster_->start_in_allocation(kNodes, {mesh_path(), "-d", "3", "-q"});
  const pid_t mesh_pid = SlurmCluster::allocated_command(salloc->pid());
  ASSERT_GT(mesh_pid, 0);
  ASSERT_TRUE(wait_for_second_round(*cluster_)) << listing(cluster_->node_processes());
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(mesh_pid, SIGTERM), 0);
  EXPECT_TRUE(wait_ended(mesh_pid, 2000)) << "orvo-mesh runs on 2 s after SIGTERM";
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
  EXPECT_EQ(salloc->wait(30), 1) << salloc->err();
  EXPECT_EQ(salloc->err(), "");
  // The first round measured (its figures in both matrices), the second cut short and the third
  // never begun.
  EXPECT_THAT(salloc->out(), HasSubstr("Bandwidth in "));
  EXPECT_THAT(salloc->out(), HasSubstr("\n\n8 pairs not measured: interrupted\n\n"));
  EXPECT_THAT(salloc->out(), HasSubstr("\n4 nodes, 2 rounds, "));
  EXPECT_THAT(salloc->out(), Not(HasSubstr("Failed pairs"))) << salloc->out();
  EXPECT_TRUE(cluster_->wait_idle(10000)) << listing(cluster_->node_processes());
}

// A batch job of `script` (its lines after "#!/bin/sh") on `nodes` nodes with `flags` for sbatch,
// its output to <dir>/out and its errors to <dir>/err; its id.
std::string submit(const SlurmCluster& cluster, const TempDir& dir, int nodes,
                   const std::string& script, const std::vector<std::string>& flags = {}) {
  const std::string path = dir.write("job.sh", "#!/bin/sh\n" + script);
  std::vector<std::string> argv{"sbatch", "--parsable",        "-N", std::to_string(nodes),
                                "-o",     dir.file("job.out"), "-e", dir.file("job.err")};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(path);
  const Outcome submitted = run_process(argv, {.env = cluster.env()}, 30);
  EXPECT_EQ(submitted.status, 0) << submitted.err;
  std::string id = submitted.out;
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// Waits up to `timeout_s` for the cluster to hold no job.
bool wait_no_job(const SlurmCluster& cluster, int timeout_s) {
  for (int tries = 0; tries < timeout_s * 10; ++tries) {
    const Expected<std::vector<std::string>> jobs = cluster.jobs();
    if (jobs && jobs->empty()) return true;
    ::usleep(100'000);
  }
  return false;
}

// A batch job on every node, of ten minutes, whose shell runs orvo-mesh with `flags`, its
// standard output the job's output file, <dir>/job.out, and its status written to <dir>/status;
// its id. The shell waits for orvo-mesh through the job's SIGTERM (a trap of its own, which
// orvo-mesh does not inherit) to write that status.
std::string submit_mesh(const SlurmCluster& cluster, const TempDir& dir, const std::string& flags) {
  dir.write("status", "");
  return submit(
      cluster, dir, kNodes,
      "trap 'true' TERM\n" + mesh_path() + " " + flags + "\necho $? > " + dir.file("status") + "\n",
      {"-t", "10"});
}

// The pairs of the JSON document in a job's output file, counted by how they ended.
struct PartialRun {
  std::size_t pairs = 0;
  int measured = 0;
  int not_measured = 0;  // "not measured: interrupted"
  std::string json;      // the document, for a failure's message
};

PartialRun partial_run(const TempDir& dir) {
  const std::string json = slurp(dir.file("job.out"));
  boost::system::error_code failed;
  const boost::json::value value = boost::json::parse(json, failed);
  if (failed || !value.is_object()) {
    ADD_FAILURE() << failed.message() << "\n" << json << slurp(dir.file("job.err"));
    return {};
  }
  PartialRun run{.json = json};
  for (const boost::json::value& pair : value.as_object().at("pairs").as_array()) {
    ++run.pairs;
    const std::string error = text(pair.as_object(), "error");
    if (error.empty()) {
      ++run.measured;
      EXPECT_GT(number(member(pair.as_object(), "result"), "avg_bps"), 0) << json;
    } else if (error == "not measured: interrupted") {
      ++run.not_measured;
    }
  }
  return run;
}

TEST_F(MeshOnSlurm, ScancelOfABatchJobLeavesWhatWasMeasuredInItsOutputFile) {
  TempDir dir;
  const std::string id = submit_mesh(*cluster_, dir, "-d 3 -j");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_for_second_round(*cluster_)) << listing(cluster_->node_processes());
  ASSERT_TRUE(cluster_->cancel(id));
  ASSERT_TRUE(wait_no_job(*cluster_, 30));
  EXPECT_EQ(slurp(dir.file("status")), "1\n");
  const PartialRun run = partial_run(dir);
  EXPECT_EQ(run.pairs, static_cast<std::size_t>(kNodes * (kNodes - 1)));
  // The first round measured; the third never begun; the second cut short (where a client's step
  // ended by the job's end before orvo-mesh took its signal, that pair failed).
  EXPECT_EQ(run.measured, kNodes) << run.json;
  EXPECT_GE(run.not_measured, kNodes) << run.json;
}

// The job's end brought to now: slurmctld ends it as at its time limit at its next check, at
// most 30 s later, and what was measured by then is in the job's output file.
TEST_F(MeshOnSlurm, ABatchJobAtItsTimeLimitLeavesWhatWasMeasuredInItsOutputFile) {
  TempDir dir;
  // One pair at a time, 5 s each: a minute of tests, still running at that check.
  const std::string id = submit_mesh(*cluster_, dir, "--serial -d 5 -j");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_for_second_round(*cluster_)) << listing(cluster_->node_processes());
  ASSERT_TRUE(cluster_->expire(id));
  ASSERT_TRUE(wait_no_job(*cluster_, 60));
  EXPECT_EQ(cluster_->job_state(id).value_or(""), "TIMEOUT");
  EXPECT_THAT(slurp(dir.file("job.err")), HasSubstr(" DUE TO TIME LIMIT ***"));
  EXPECT_EQ(slurp(dir.file("status")), "1\n");
  const PartialRun run = partial_run(dir);
  EXPECT_EQ(run.pairs, static_cast<std::size_t>(kNodes * (kNodes - 1)));
  // The first pair measured before the end was moved; at most the pair under way at the check
  // failed; the pairs of the minute's last half never begun.
  EXPECT_GE(run.measured, 1) << run.json;
  EXPECT_GE(run.measured + run.not_measured, static_cast<int>(run.pairs) - 1) << run.json;
  EXPECT_GE(run.not_measured, 4) << run.json;
}

TEST_F(MeshOnSlurm, ARunThatCannotFitTheJobsTimeLimitIsRefusedAtOnce) {
  TempDir dir;
  dir.write("status", "");
  const auto submitted = std::chrono::steady_clock::now();
  // 3 rounds of 30 s tests do not fit a minute.
  const std::string id =
      submit(*cluster_, dir, kNodes,
             mesh_path() + " -d 30 -j\necho $? > " + dir.file("status") + "\n", {"-t", "1"});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_no_job(*cluster_, 30));
  EXPECT_LT(std::chrono::steady_clock::now() - submitted, std::chrono::seconds(30));
  EXPECT_EQ(slurp(dir.file("status")), "1\n");
  EXPECT_EQ(slurp(dir.file("job.out")), "");
  EXPECT_THAT(
      slurp(dir.file("job.err")),
      ::testing::MatchesRegex("Error: the run needs about 1m48s \\(3 rounds of 30 s tests "
                              "and the servers' start\\) and the allocation has (1m00s|[0-9]+s) "
                              "left; --rounds 1 would fit\n"));
}

TEST_F(MeshOnSlurm, SigtermEndsARunWhoseOutputTakesNothing) {
  TempDir dir;
  const std::string full = dir.file("full");
  const std::string svg = dir.file("svg");
  ASSERT_EQ(::mkfifo(full.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(svg.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::vector<std::string> command;
  };
  const std::vector<Case> cases = {
      // Standard output a pipe of one page, full, that only orvo-mesh itself holds open for
      // reading (opened read-write), so that its write neither fails nor ends.
      {"stdout a full pipe",
       {"python3", "-c",
        "import fcntl, os, sys\n"
        "fd = os.open(sys.argv[1], os.O_RDWR)\n"
        "fcntl.fcntl(fd, 1031, 4096)  # F_SETPIPE_SZ\n"
        "os.write(fd, b'x' * 4096)\n"
        "os.dup2(fd, 1)\n"
        "os.execv(sys.argv[2], sys.argv[2:])\n",
        full, mesh_path(), "-d", "1", "-j", "-q"}},
      // The heatmap's path a FIFO that no process opens for reading.
      {"the heatmap a FIFO without a reader", {mesh_path(), "-d", "1", "-j", "-q", "--svg", svg}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Session> salloc = cluster_->start_in_allocation(2, c.command);
    const pid_t mesh_pid = SlurmCluster::allocated_command(salloc->pid());
    ASSERT_GT(mesh_pid, 0);
    // The steps ran and are over: a second without one (between rounds there is none briefly).
    bool stepped = false;
    int quiet = 0;
    for (int tries = 0; tries < 1200 && quiet < 20; ++tries) {
      const bool steps = !children_of(mesh_pid).empty();
      stepped = stepped || steps;
      quiet = stepped && !steps ? quiet + 1 : 0;
      ::usleep(50'000);
    }
    ASSERT_EQ(quiet, 20) << "the run never ended its steps";
    ASSERT_TRUE(is_running(mesh_pid)) << "orvo-mesh wrote it all: " << salloc->err();
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(mesh_pid, SIGTERM), 0);
    if (!wait_ended(mesh_pid, 1000)) {
      ADD_FAILURE() << "orvo-mesh runs on after SIGTERM";
      ::kill(mesh_pid, SIGKILL);  // ours to end: it would outlive the test
    }
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(1));
    EXPECT_EQ(salloc->wait(30), 1) << salloc->err();
    EXPECT_EQ(salloc->err(), "");
    EXPECT_TRUE(cluster_->wait_idle(10000)) << listing(cluster_->node_processes());
  }
}

}  // namespace
}  // namespace orvo::testing
