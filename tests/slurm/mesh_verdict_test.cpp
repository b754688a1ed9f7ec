// orvo-mesh's verdict on a real cluster whose faults are made with tc: one node that sends slowly
// to everyone (its ACKs unshaped, so it receives at full speed), one slow directed link, a
// baseline taken before either, and a second network that neither touches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "slurm/mesh_document.hpp"
#include "slurm/slurm_cluster.hpp"
#include "support/proc.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kNodes = 8;
// node3 sends at 100 Mbit/s in all, and node5 to node2 at 50 Mbit/s. Unshaped pairs reach 5 to 18
// Gbit/s here, and about 2 when other work loads the machine: a gap of ten and more below the
// slow line, so that a shaped pair falls by 95% and more from any healthy run.
constexpr int kSlowSender = 3;
constexpr int kLinkFrom = 5;
constexpr int kLinkTo = 2;
constexpr double kSendingBps = 100e6;
constexpr double kLinkBps = 50e6;
const std::string kMinBandwidth = "1G";
constexpr double kMinBandwidthBps = 1e9;

using Pair = std::pair<std::string, std::string>;  // client (receiving), server (sending)

std::string mesh_path() { return ORVO_MESH_BINARY; }

// The pairs the shaping slows: every pair node3 sends, and node2 <- node5.
std::set<Pair> shaped_pairs() {
  std::set<Pair> pairs{{SlurmCluster::name(kLinkTo), SlurmCluster::name(kLinkFrom)}};
  for (int node = 1; node <= kNodes; ++node) {
    if (node != kSlowSender) {
      pairs.emplace(SlurmCluster::name(node), SlurmCluster::name(kSlowSender));
    }
  }
  return pairs;
}

Pair pair_of(const boost::json::object& pair) {
  return {text(pair, "client"), text(pair, "server")};
}

class MeshVerdict : public ::testing::Test {
 protected:
  // One cluster for all: a healthy run first, the baseline of the one that compares, and then
  // the shaping that every later run sees.
  static void SetUpTestSuite() {
    unavailable_ = slurm_cluster_unavailable();
    if (!unavailable_.empty()) return;
    Expected<std::unique_ptr<SlurmCluster>> started = SlurmCluster::up(kNodes, {.fabric = true});
    if (!started) {
      failure_ = started.error().message();
      return;
    }
    cluster_ = std::move(*started);
    dir_ = std::make_unique<TempDir>();
    healthy_ = mesh({"-d", "1", "-j", "-q", "--min-bandwidth", kMinBandwidth});
    dir_->write("healthy.json", healthy_.out);
    for (Expected<void> shaped : {cluster_->shape_sending(kSlowSender, "100mbit"),
                                  cluster_->shape(kLinkFrom, kLinkTo, "50mbit")}) {
      if (!shaped) {
        failure_ = shaped.error().message();
        cluster_.reset();
        return;
      }
    }
  }

  static void TearDownTestSuite() {
    cluster_.reset();
    dir_.reset();
  }

  void SetUp() override {
    if (!unavailable_.empty()) GTEST_SKIP() << "Slurm cluster unavailable: " << unavailable_;
    ASSERT_NE(cluster_, nullptr) << failure_;
  }

  void TearDown() override {
    if (cluster_ == nullptr) return;
    EXPECT_TRUE(cluster_->wait_idle()) << "on the nodes:\n" << listing(cluster_->node_processes());
  }

  static Outcome mesh(const std::vector<std::string>& flags) {
    std::vector<std::string> command{mesh_path()};
    command.insert(command.end(), flags.begin(), flags.end());
    return cluster_->run_in_allocation(kNodes, command, 120);
  }

  static std::unique_ptr<SlurmCluster> cluster_;
  static std::unique_ptr<TempDir> dir_;
  static Outcome healthy_;
  static std::string unavailable_;
  static std::string failure_;
};

std::unique_ptr<SlurmCluster> MeshVerdict::cluster_;
std::unique_ptr<TempDir> MeshVerdict::dir_;
Outcome MeshVerdict::healthy_;
std::string MeshVerdict::unavailable_;
std::string MeshVerdict::failure_;

TEST_F(MeshVerdict, NamesTheSlowSenderAndTheSlowLinkAndExitsTwo) {
  const std::string svg = dir_->file("shaped.svg");
  const Outcome run = mesh({"-d", "1", "-j", "-q", "--min-bandwidth", kMinBandwidth, "--svg", svg});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  const boost::json::object mesh = document(run);

  // What it receives is as fast as ever: only its data packets are shaped, not its ACKs.
  std::set<Pair> measured;
  for (const boost::json::value& value : array(mesh, "pairs")) {
    const boost::json::object& pair = value.as_object();
    SCOPED_TRACE(text(pair, "client") + " <- " + text(pair, "server"));
    EXPECT_FALSE(pair.contains("error")) << text(pair, "error");
    measured.insert(pair_of(pair));
    const double bps = number(member(pair, "result"), "avg_bps");
    if (shaped_pairs().contains(pair_of(pair))) {
      const double rate =
          text(pair, "server") == SlurmCluster::name(kSlowSender) ? kSendingBps : kLinkBps;
      EXPECT_GT(bps, 0.7 * rate);
      EXPECT_LT(bps, 1.1 * rate);
    } else {
      EXPECT_GT(bps, kMinBandwidthBps);
    }
  }
  EXPECT_EQ(measured.size(), static_cast<std::size_t>(kNodes * (kNodes - 1)));

  const boost::json::object& verdict = member(mesh, "verdict");
  EXPECT_EQ(number(verdict, "status"), 2);
  EXPECT_EQ(text(verdict, "rule"), "min_bandwidth");
  EXPECT_EQ(number(verdict, "threshold_bps"), kMinBandwidthBps);
  std::set<Pair> slow;
  for (const boost::json::value& value : array(verdict, "slow")) {
    slow.insert(pair_of(value.as_object()));
    EXPECT_FALSE(value.as_object().contains("drop_percent"));
  }
  EXPECT_EQ(slow, shaped_pairs());

  // node3 as a sender, and the one link on its own: nothing else.
  const boost::json::array& suspects = array(verdict, "suspects");
  ASSERT_EQ(suspects.size(), 2U) << run.out;
  const boost::json::object& node = suspects[0].as_object();
  EXPECT_EQ(text(node, "kind"), "node");
  EXPECT_EQ(text(node, "node"), SlurmCluster::name(kSlowSender));
  EXPECT_EQ(text(node, "direction"), "sending");
  EXPECT_EQ(number(node, "pairs"), kNodes - 1);
  EXPECT_EQ(number(node, "of"), kNodes - 1);
  EXPECT_LT(number(node, "median_bps"), 1.1 * kSendingBps);
  EXPECT_GT(number(node, "elsewhere_bps"), kMinBandwidthBps);
  const boost::json::object& link = suspects[1].as_object();
  EXPECT_EQ(text(link, "kind"), "link");
  EXPECT_EQ(text(link, "client"), SlurmCluster::name(kLinkTo));
  EXPECT_EQ(text(link, "server"), SlurmCluster::name(kLinkFrom));
  EXPECT_LT(number(link, "bps"), 1.1 * kLinkBps);

  // The heatmap writes the suspects' lines under its maps.
  const std::string heatmap = slurp(svg);
  EXPECT_THAT(heatmap, HasSubstr(">node3: sending slow on 7 of 7 pairs, median 0."));
  EXPECT_THAT(heatmap, HasSubstr(">node2 &lt;- node5: 0.05 Gbps, this link only<"));
}

TEST_F(MeshVerdict, ABaselineFromBeforeTheShapingFlagsExactlyTheShapedPairs) {
  ASSERT_EQ(healthy_.status, 0) << healthy_.out << healthy_.err;
  const boost::json::object healthy = document(healthy_);
  EXPECT_EQ(number(member(healthy, "verdict"), "status"), 0);
  EXPECT_EQ(array(member(healthy, "verdict"), "slow").size(), 0U);

  // No pair is below 10 Mbit/s: what is slow is slow by its fall. Healthy runs on this shared
  // machine have differed by up to 87% pair by pair; the shaped pairs fall by 95% and more.
  const Outcome run = mesh({"-d", "1", "-j", "-q", "--min-bandwidth", "10M", "--baseline",
                            dir_->file("healthy.json"), "--max-drop", "93"});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  const boost::json::object mesh = document(run);
  const boost::json::object& verdict = member(mesh, "verdict");
  EXPECT_EQ(number(verdict, "status"), 2);
  std::set<Pair> slow;
  for (const boost::json::value& value : array(verdict, "slow")) {
    const boost::json::object& pair = value.as_object();
    SCOPED_TRACE(text(pair, "client") + " <- " + text(pair, "server"));
    slow.insert(pair_of(pair));
    EXPECT_GT(number(pair, "drop_percent"), 93);
    EXPECT_LT(number(pair, "drop_percent"), 100);
  }
  EXPECT_EQ(slow, shaped_pairs());
  for (const boost::json::value& value : array(mesh, "pairs")) {
    const boost::json::object& pair = value.as_object();
    const double change = number(pair, "change_percent");
    if (shaped_pairs().contains(pair_of(pair))) {
      EXPECT_LT(change, -93) << text(pair, "client") << " <- " << text(pair, "server");
    } else {
      EXPECT_TRUE(pair.contains("change_percent"));
    }
  }
  const boost::json::object& baseline = member(verdict, "baseline");
  EXPECT_EQ(text(baseline, "started_at"), text(healthy, "started_at"));
  EXPECT_EQ(array(baseline, "only_here").size(), 0U);
  EXPECT_EQ(array(baseline, "only_there").size(), 0U);
}

TEST_F(MeshVerdict, OverTheSecondNetworkTheShapedLinksAreFast) {
  // The shaping is on the first network only: over fab0 node3 sends, and node5 to node2, at full
  // speed.
  const Outcome run = mesh({"-d", "1", "-j", "-q", "--min-bandwidth", kMinBandwidth, "--interface",
                            "fab0", "-w", "node[2-3,5]"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const boost::json::object mesh = document(run);
  EXPECT_EQ(number(member(mesh, "verdict"), "status"), 0);
  const boost::json::array& nodes = array(mesh, "nodes");
  ASSERT_EQ(nodes.size(), 3U);
  const std::vector<int> chosen{2, 3, 5};
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const int node = chosen[i];
    const boost::json::object& entry = nodes[i].as_object();
    EXPECT_EQ(text(entry, "name"), SlurmCluster::name(node));
    EXPECT_EQ(text(entry, "address"), cluster_->fabric_address(node));
    EXPECT_EQ(text(entry, "address_from"), "interface fab0");
  }
  const boost::json::array& pairs = array(mesh, "pairs");
  EXPECT_EQ(pairs.size(), 6U);
  for (const boost::json::value& value : pairs) {
    const boost::json::object& pair = value.as_object();
    EXPECT_GT(number(member(pair, "result"), "avg_bps"), kMinBandwidthBps)
        << text(pair, "client") << " <- " << text(pair, "server") << ": " << text(pair, "error");
  }
}

TEST_F(MeshVerdict, AnInterfaceNoNodeHasFailsEveryPair) {
  const Outcome run = mesh({"-d", "1", "-j", "-q", "--interface", "nosuch0"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const boost::json::object mesh = document(run);
  const boost::json::array& nodes = array(mesh, "nodes");
  EXPECT_EQ(nodes.size(), static_cast<std::size_t>(kNodes));
  for (const boost::json::value& node : nodes) {
    EXPECT_THAT(text(node.as_object(), "error"), HasSubstr("no interface nosuch0 on this host"))
        << text(node.as_object(), "name");
  }
  const boost::json::array& pairs = array(mesh, "pairs");
  EXPECT_EQ(pairs.size(), static_cast<std::size_t>(kNodes * (kNodes - 1)));
  for (const boost::json::value& pair : pairs) {
    EXPECT_NE(text(pair.as_object(), "error"), "");
    EXPECT_FALSE(pair.as_object().contains("result"));
  }
  EXPECT_EQ(number(member(mesh, "verdict"), "status"), 1);
}

TEST_F(MeshVerdict, TheTextFormLeadsWithTheVerdict) {
  const Outcome run = mesh({"-d", "1", "-q", "--min-bandwidth", kMinBandwidth});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_THAT(
      run.out,
      StartsWith("Verdict: 8 of 56 pairs slow (below 1.00 Gbps, --min-bandwidth); 0 failed\n"
                 "  node3: sending slow on 7 of 7 pairs, median 0."));
  EXPECT_THAT(run.out, HasSubstr("\n  node2 <- node5: 0.05 Gbps, this link only\n\n"));
}

}  // namespace
}  // namespace orvo::testing
