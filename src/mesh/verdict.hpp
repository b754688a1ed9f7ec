// The operator's verdict on a mesh result: which measured pairs are slow, the nodes and links
// that explain them, and the run's exit status. Pure computation over a MeshResult; every form
// shows the same verdict.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "mesh/baseline.hpp"
#include "mesh/mesh_result.hpp"
#include "mesh/verdict_settings.hpp"

namespace orvo::mesh {

// The statuses of a run that measured every pair: none slow, or some.
inline constexpr int kStatusHealthy = 0;
inline constexpr int kStatusFailed = 1;
inline constexpr int kStatusSlow = 2;

enum class ThresholdRule { kMinBandwidth, kRelative };

// Which of a node's pairs a node suspect is about: those it sends (it is their server), those it
// receives (their client), both, or those that failed.
enum class SuspectDirection { kSending, kReceiving, kBoth, kFailing };

// What explains slow or failed pairs: a node, or a link slow on its own (a slow pair neither of
// whose ends is a suspect for that direction).
struct Suspect {
  enum class Kind { kNode, kLink };
  Kind kind = Kind::kNode;
  // A node suspect: the node (an index into MeshResult::nodes), the pairs of its direction that
  // are slow (or failed) and how many of its pairs of that direction were measured (or had an
  // outcome, for kFailing).
  std::size_t node = 0;
  SuspectDirection direction = SuspectDirection::kSending;
  std::size_t pairs = 0;
  std::size_t of = 0;
  // A slow node: the median of its measured pairs of that direction, and that of the measured
  // pairs that do not involve it (none when there is none).
  std::optional<double> median_bps{};
  std::optional<double> elsewhere_bps{};
  // A failing node: its MeshNode::error, else the most common error of its failed pairs.
  std::string cause{};
  // A link suspect: the pair, an index into MeshResult::pairs.
  std::size_t pair = 0;
};

// A slow pair: an index into MeshResult::pairs, and how far it fell below the baseline, in
// percent, when that is what made it slow (a fall beyond VerdictSettings::max_drop_percent).
struct SlowPair {
  std::size_t pair = 0;
  std::optional<double> drop_percent{};
};

// The comparison with a baseline: its start, and the nodes of one run that the other has not.
struct BaselineComparison {
  std::string started_at;
  double max_drop_percent = 0;
  std::vector<std::string> only_here{};   // in this run's order
  std::vector<std::string> only_there{};  // in the baseline's order
};

struct Verdict {
  // kStatusHealthy when every pair of the result was measured (on its last try) and none is slow;
  // kStatusSlow when every pair was measured and some are slow; kStatusFailed when any pair
  // failed or was not measured.
  int status = kStatusHealthy;
  ThresholdRule rule = ThresholdRule::kRelative;
  double relative = kDefaultRelative;
  // The median bandwidth of the measured pairs (the mean of the middle two for an even count),
  // none when none was measured; the bandwidth below which a pair is slow, none when it is
  // relative and nothing was measured.
  std::optional<double> median_bps{};
  std::optional<double> threshold_bps{};
  // The pairs the run set out to measure (each once, by its last outcome), and how they went.
  std::size_t pairs = 0;
  std::size_t measured = 0;
  std::size_t failed = 0;
  std::size_t not_measured = 0;
  std::vector<SlowPair> slow{};  // in measured order
  // By index into MeshResult::pairs: whether that outcome is a slow pair (an earlier try of a
  // retried pair is not), and its change from the baseline in percent, when there is a baseline
  // that measured the pair.
  std::vector<bool> slow_by_pair{};
  std::vector<std::optional<double>> change_percent{};
  // Node suspects in the nodes' order (for a node, failing before slow), then link suspects in
  // measured order. A slow pair explained by a node suspect is not a link suspect.
  std::vector<Suspect> suspects{};
  std::optional<BaselineComparison> baseline{};

  [[nodiscard]] bool is_slow(std::size_t pair) const {
    return pair < slow_by_pair.size() && slow_by_pair[pair];
  }
};

// The verdict on `result`. A measured pair is slow when its bandwidth (the client's avg_bps) is
// below the threshold (settings.min_bandwidth_bps, else settings.relative times the median), or,
// with a baseline that measured a pair of the same two node names, when it fell by more than
// settings.max_drop_percent. A node is a suspect when more than half of its measured pairs of a
// direction are slow, and it has at least two of them (one pair cannot tell its node from its
// link); slow both ways, one suspect of direction kBoth. A node is a failing suspect when more
// than half of its pairs that had an outcome (at least two) failed, or when it had no server
// (MeshNode::error); a pair that failed with no_server_error counts against its server's node
// only.
[[nodiscard]] Verdict judge_mesh(const MeshResult& result, const VerdictSettings& settings,
                                 const Baseline* baseline = nullptr);

// The verdict's first line, in the table's unit (table_unit), without its line break:
//   "Verdict: all 56 pairs measured, none slow"
//   "Verdict: 3 of 56 pairs slow (below 4.60 Gbps, half the median 9.20 Gbps); 0 failed"
//   "Verdict: 1 of 5 pairs slow (below 9.50 Gbps, --min-bandwidth); 1 failed; 8 not measured"
//   "Verdict: no pair measured; 6 failed", "Verdict: no pairs to measure"
// With a baseline the rule ends ", or down more than 20% from the baseline".
[[nodiscard]] std::string verdict_headline(const MeshResult& result, const Verdict& verdict);

// One line a suspect, in the verdict's order, without line breaks, bandwidths in the table's unit
// with two decimals, names and causes with their control characters escaped
// (text::escape_controls):
//   "node3: sending slow on 7 of 7 pairs, median 0.94 Gbps against 9.10 elsewhere"
//   "node3: sending and receiving slow on 13 of 14 pairs, median 0.94 Gbps against 9.10 elsewhere"
//   "node4: failed on 12 of 14 pairs: <cause>"
//   "node5 <- node2: 0.10 Gbps, this link only"
//   "node5 <- node2: 4.10 Gbps, down 45.0% from the baseline, this link only"
[[nodiscard]] std::vector<std::string> suspect_lines(const MeshResult& result,
                                                     const Verdict& verdict);

}  // namespace orvo::mesh
