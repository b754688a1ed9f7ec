// Tests of the verdict: which pairs are slow, the suspects that explain them, and the status,
// over results built by hand.
#include "mesh/verdict.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/mesh_matrix.hpp"
#include "mesh/sample_results.hpp"

// Each case names only the fields it sets; the others are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::mesh {
namespace {

using testing::failed;
using testing::measured;
using testing::numbered_nodes;

// Every ordered pair of `count` nodes, in rounds' order, each the outcome `outcome` gives for
// (client, server) (0-based), measured at `bps` by default.
MeshResult full_mesh(std::size_t count,
                     const std::function<PairOutcome(std::size_t, std::size_t)>& outcome) {
  // Round r pairs each client with server (client + r) % count, so 4 nodes give 3 rounds of 4,
  // round 1 being 0<-1, 1<-2, 2<-3, 3<-0. Pairs are pushed round by round, and that order fixes
  // the pair indices the verdict reports.
  MeshResult result{.nodes = numbered_nodes(count), .rounds = count - 1};
  for (std::size_t round = 1; round < count; ++round) {
    for (std::size_t client = 0; client < count; ++client) {
      result.pairs.push_back(outcome(client, (client + round) % count));
    }
  }
  return result;
}

// Every pair at `bps`, but those `slower` gives a figure for.
MeshResult mesh_at(
    std::size_t count, double bps,
    const std::function<double(std::size_t, std::size_t)>& slower = [](std::size_t, std::size_t) {
      // 0 means no figure, so the pair keeps the mesh's rate.
      return 0.0;
    }) {
  return full_mesh(count, [&](std::size_t client, std::size_t server) {
    const double other = slower(client, server);
    // Any figure above 0 replaces `bps`; every pair gets the same last argument, 20.
    return measured(client, server, other > 0 ? other : bps, 20);
  });
}

// Turns the verdict's slow list, which holds indices into result.pairs, back into "client <-
// server" labels in the verdict's order. Names start at node1 for index 0.
std::vector<std::string> slow_labels(const MeshResult& result, const Verdict& verdict) {
  std::vector<std::string> labels;
  for (const SlowPair& slow : verdict.slow) {
    labels.push_back(direction_label(result, result.pairs[slow.pair]));
  }
  return labels;
}

TEST(JudgeMesh, FindsTheSlowPairsAndWhatExplainsThem) {
  constexpr double kG = 1e9;
  struct Case {
    std::string_view name;
    MeshResult result;
    VerdictSettings settings;
    int status;
    std::string headline;
    std::vector<std::string> slow;
    std::vector<std::string> suspects;
  };
  // Tracing the first case: node3 is index 2 and serves once per round, so 3 of 12 pairs run at 1
  // Gbps and 9 at 10. The median is 10, and the default half gives the 5 threshold. The slow list
  // follows pair order: node2 <- node3 in round 1, node1 <- node3 in round 2, node4 <- node3 in
  // round 3.
  const Case cases[] = {
      {"a node sending slow: its pairs are not listed again as links",
       mesh_at(4, 10 * kG, [](std::size_t, std::size_t server) { return server == 2 ? kG : 0; }),
       {},
       kStatusSlow,
       "Verdict: 3 of 12 pairs slow (below 5.00 Gbps, half the median 10.00 Gbps); 0 failed",
       {"node2 <- node3", "node1 <- node3", "node4 <- node3"},
       {"node3: sending slow on 3 of 3 pairs, median 1.00 Gbps against 10.00 elsewhere"}},
      {"a node receiving slow",
       mesh_at(4, 10 * kG, [](std::size_t client, std::size_t) { return client == 2 ? kG : 0; }),
       {},
       kStatusSlow,
       "Verdict: 3 of 12 pairs slow (below 5.00 Gbps, half the median 10.00 Gbps); 0 failed",
       {"node3 <- node4", "node3 <- node1", "node3 <- node2"},
       {"node3: receiving slow on 3 of 3 pairs, median 1.00 Gbps against 10.00 elsewhere"}},
      {"a node slow both ways: one suspect; an even count's median is the middle two's mean",
       mesh_at(4, 10 * kG,
               [](std::size_t client, std::size_t server) {
                 // Six pairs run at 1 Gbps and six at 10, so the median of twelve is (1 + 10) / 2
                 // = 5.5 and the threshold 2.75. Exactly node3's six pairs fall below it.
                 return client == 2 || server == 2 ? kG : 0;
               }),
       {},
       kStatusSlow,
       "Verdict: 6 of 12 pairs slow (below 2.75 Gbps, half the median 5.50 Gbps); 0 failed",
       {"node2 <- node3", "node3 <- node4", "node1 <- node3", "node3 <- node1", "node3 <- node2",
        "node4 <- node3"},
       {"node3: sending and receiving slow on 6 of 6 pairs, median 1.00 Gbps against 10.00 "
        "elsewhere"}},
      {"a failing node, by its most common error; the others fail too few of theirs",
       full_mesh(4,
                 [](std::size_t client, std::size_t server) {
                   // node4 (index 3) fails as client against servers 0 and 1, and as server with
                   // clients 0 and 1. That is 4 failures, three "timed out" and one "refused", so
                   // its line quotes "timed out". node1 and node2 fail 2 of their 6 each, node3
                   // none, and none of them is named.
                   if (client == 3 && server != 2) return failed(client, server, "timed out");
                   if (server == 3 && client == 0) return failed(client, server, "timed out");
                   if (server == 3 && client == 1) return failed(client, server, "refused");
                   return measured(client, server, 10 * kG, 20);
                 }),
       {},
       kStatusFailed,
       "Verdict: 0 of 8 pairs slow (below 5.00 Gbps, half the median 10.00 Gbps); 4 failed",
       {},
       {"node4: failed on 4 of 6 pairs: timed out"}},
      {"a node without a server: its own cause; its peers are not blamed for its pairs",
       [] {
         // Every pair with node4 as server fails with no_server_error, 3 in all. The node's own
         // error, set next, is what its suspect line quotes, and the three clients are not named.
         MeshResult result = full_mesh(4, [](std::size_t client, std::size_t server) {
           if (server == 3) return failed(client, server, no_server_error("node4"));
           return measured(client, server, 10 * kG, 20);
         });
         result.nodes[3].error = "iperf3 not found on PATH";
         return result;
       }(),
       {},
       kStatusFailed,
       "Verdict: 0 of 9 pairs slow (below 5.00 Gbps, half the median 10.00 Gbps); 3 failed",
       {},
       {"node4: failed on 3 of 6 pairs: iperf3 not found on PATH"}},
      {"a lone slow link",
       mesh_at(4, 10 * kG,
               [](std::size_t client, std::size_t server) {
                 // Only node2 receiving from node1 drops, to 0.1 Gbps, while the other 11 pairs
                 // stay at 10. No node shares the drop, so the suspect is the link.
                 return client == 1 && server == 0 ? 0.1 * kG : 0;
               }),
       {},
       kStatusSlow,
       "Verdict: 1 of 12 pairs slow (below 5.00 Gbps, half the median 10.00 Gbps); 0 failed",
       {"node2 <- node1"},
       {"node2 <- node1: 0.10 Gbps, this link only"}},
      {"noise is not slow",
       mesh_at(4, 9.4 * kG,
               [](std::size_t client, std::size_t server) {
                 // client * 4 + server runs from 1 to 14, so rates span about 9.13 to 9.57 Gbps.
                 // The figure is always above 0, so the 9.4 base is never used, and no pair comes
                 // near half the median.
                 return (9.1 + 0.1 * static_cast<double>(client * 4 + server) / 3) * kG;
               }),
       {},
       kStatusHealthy,
       "Verdict: all 12 pairs measured, none slow",
       {},
       {}},
      {"no pair measured: no median, no threshold, nothing slow",
       full_mesh(3, [](std::size_t client,
                       std::size_t server) { return failed(client, server, "refused"); }),
       {},
       kStatusFailed,
       "Verdict: no pair measured; 6 failed",
       {},
       {"node1: failed on 4 of 4 pairs: refused", "node2: failed on 4 of 4 pairs: refused",
        "node3: failed on 4 of 4 pairs: refused"}},
      {"2 nodes: one pair a direction cannot tell a node from its link",
       mesh_at(2, 10 * kG, [](std::size_t client, std::size_t) { return client == 1 ? kG : 0; }),
       {},
       kStatusSlow,
       "Verdict: 1 of 2 pairs slow (below 2.75 Gbps, half the median 5.50 Gbps); 0 failed",
       {"node2 <- node1"},
       {"node2 <- node1: 1.00 Gbps, this link only"}},
      {"a floor: every node slow both ways",
       mesh_at(3, 5 * kG),
       {.min_bandwidth_bps = 9.5 * kG},
       kStatusSlow,
       "Verdict: 6 of 6 pairs slow (below 9.50 Gbps, --min-bandwidth); 0 failed",
       {"node1 <- node2", "node2 <- node3", "node3 <- node1", "node1 <- node3", "node2 <- node1",
        "node3 <- node2"},
       {"node1: sending and receiving slow on 4 of 4 pairs, median 5.00 Gbps against 5.00 "
        "elsewhere",
        "node2: sending and receiving slow on 4 of 4 pairs, median 5.00 Gbps against 5.00 "
        "elsewhere",
        "node3: sending and receiving slow on 4 of 4 pairs, median 5.00 Gbps against 5.00 "
        "elsewhere"}},
      {"another fraction, megabits; a pair retried is judged by its last try",
       {.nodes = numbered_nodes(2),
        .pairs = {failed(0, 1, "refused"), measured(1, 0, 900e6, 20), measured(0, 1, 200e6, 20)}},
       {.relative = 0.4},
       kStatusSlow,
       "Verdict: 1 of 2 pairs slow (below 220.00 Mbps, 0.4 times the median 550.00 Mbps); 0 "
       "failed",
       {"node1 <- node2"},
       {"node1 <- node2: 200.00 Mbps, this link only"}},
      {"interrupted: pairs not measured fail the run",
       {.nodes = numbered_nodes(2),
        .pairs = {measured(0, 1, 1e9, 20), not_measured(1, 0, "interrupted")}},
       {},
       kStatusFailed,
       "Verdict: 0 of 1 pair slow (below 500.00 Mbps, half the median 1000.00 Mbps); 0 failed; 1 "
       "not "
       "measured",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings left as {} take what the headlines show: half the median, and no drop rule without
    // a baseline.
    const Verdict verdict = judge_mesh(c.result, c.settings);
    EXPECT_EQ(verdict.status, c.status);
    EXPECT_EQ(verdict_headline(c.result, verdict), c.headline);
    EXPECT_EQ(slow_labels(c.result, verdict), c.slow);
    EXPECT_EQ(suspect_lines(c.result, verdict), c.suspects);
    // Counting is_slow over every index of result.pairs must give the slow list's length, so the
    // per-pair marks and the list cannot disagree.
    std::size_t marked = 0;
    for (std::size_t i = 0; i < c.result.pairs.size(); ++i)
      if (verdict.is_slow(i)) ++marked;
    EXPECT_EQ(marked, c.slow.size());
  }
}

// Pair 0 is a failed first try of node1 <- node2, redone as pair 2 at 1 Gbps. Only the last try
// counts, so the median is taken of 9e9 and 1e9, giving 5e9 and a 2.5e9 threshold.
TEST(JudgeMesh, ExposesWhatTheHeatmapMarks) {
  const MeshResult result = {
      .nodes = numbered_nodes(2),
      .pairs = {failed(0, 1, "refused"), measured(1, 0, 9e9, 20), measured(0, 1, 1e9, 20)}};
  const Verdict verdict = judge_mesh(result, {});
  EXPECT_EQ(verdict.median_bps, 5e9);
  EXPECT_EQ(verdict.threshold_bps, 2.5e9);
  EXPECT_EQ(verdict.rule, ThresholdRule::kRelative);
  // By index into the result's pairs: the earlier, failed try of the slow pair is not marked.
  EXPECT_EQ(verdict.slow_by_pair, (std::vector<bool>{false, false, true}));
  // An index past the 3 pairs reads as not slow rather than going out of range.
  EXPECT_FALSE(verdict.is_slow(3));
  ASSERT_EQ(verdict.suspects.size(), 1);
  EXPECT_EQ(verdict.suspects[0].kind, Suspect::Kind::kLink);
  // The suspect points at the measured retry, index 2, not at the failed try, index 0.
  EXPECT_EQ(verdict.suspects[0].pair, 2);
}

TEST(JudgeMesh, ComparesWithABaselineByNodeNames) {
  // This run has node1..node3; the baseline had node2, node3 and node9, in another order.
  const MeshResult result = {.nodes = numbered_nodes(3),
                             .pairs = {measured(1, 2, 7e9, 20), measured(2, 1, 11e9, 20),
                                       measured(0, 1, 10e9, 20), measured(1, 0, 10e9, 20)}};
  const Baseline baseline{.started_at = "2026-12-10T09:00:00Z",
                          .nodes = {"node9", "node3", "node2"},
                          .pairs = {{.client = "node2", .server = "node3", .bps = 10e9},
                                    {.client = "node3", .server = "node2", .bps = 10e9},
                                    {.client = "node9", .server = "node2", .bps = 10e9}}};
  const Verdict verdict = judge_mesh(result, {}, &baseline);
  // Asserted first because the members below dereference it.
  ASSERT_TRUE(verdict.baseline);
  EXPECT_EQ(verdict.baseline->started_at, "2026-12-10T09:00:00Z");
  EXPECT_EQ(verdict.baseline->only_here, std::vector<std::string>{"node1"});
  EXPECT_EQ(verdict.baseline->only_there, std::vector<std::string>{"node9"});
  // There is one entry per result pair, matched by client and server names. node2 <- node3 fell
  // from 10 to 7 Gbps: (7 - 10) / 10 = -30%. node3 <- node2 rose from 10 to 11: +10%. The two
  // node1 pairs have no counterpart and stay empty; the baseline's node9 pair is matched by none.
  ASSERT_EQ(verdict.change_percent.size(), 4);
  // value_or(0) turns a missing figure into a plain mismatch rather than an exception.
  EXPECT_DOUBLE_EQ(verdict.change_percent[0].value_or(0), -30);
  EXPECT_DOUBLE_EQ(verdict.change_percent[1].value_or(0), 10);
  EXPECT_FALSE(verdict.change_percent[2]);
  EXPECT_FALSE(verdict.change_percent[3]);
  // 7 Gbit/s is above half the median, but 30% below the baseline: slow.
  ASSERT_EQ(verdict.slow.size(), 1);
  EXPECT_EQ(verdict.slow[0].pair, 0);
  // The drop is kept positive, 30, where the change reads -30. It is more than the 20% the
  // headline names, so the pair is slow though 7 Gbps is above the 5 Gbps threshold.
  EXPECT_DOUBLE_EQ(verdict.slow[0].drop_percent.value_or(0), 30);
  EXPECT_EQ(verdict.status, kStatusSlow);
  EXPECT_EQ(verdict_headline(result, verdict),
            "Verdict: 1 of 4 pairs slow (below 5.00 Gbps, half the median 10.00 Gbps, or down "
            "more than 20% from the baseline); 0 failed");
  EXPECT_EQ(suspect_lines(result, verdict),
            std::vector<std::string>{
                "node2 <- node3: 7.00 Gbps, down 30.0% from the baseline, this link only"});
  // A fall within --max-drop is no failure.
  const Verdict lenient = judge_mesh(result, {.max_drop_percent = 30}, &baseline);
  EXPECT_TRUE(lenient.slow.empty());
  EXPECT_EQ(lenient.status, kStatusHealthy);
  EXPECT_EQ(verdict_headline(result, lenient), "Verdict: all 4 pairs measured, none slow");
}

}  // namespace
}  // namespace orvo::mesh
