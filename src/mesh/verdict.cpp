// Judging a mesh result: the slow pairs, their suspects and the run's status.
#include "mesh/verdict.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "iperf/result_format.hpp"
#include "mesh/mesh_matrix.hpp"
#include "text/quote.hpp"

namespace orvo::mesh {
namespace {

// The mean of the middle two for an even count; non-finite values are left out.
std::optional<double> median_of(std::vector<double> values) {
  // Non-finite values are dropped before any ordering, because a NaN would break the comparisons
  // that nth_element relies on; if nothing finite is left, the result is none.
  std::erase_if(values, [](double value) { return !std::isfinite(value); });
  if (values.empty()) return std::nullopt;
  const std::size_t middle = values.size() / 2;
  // After nth_element, the value at `middle` is the one a full sort would put there, and no
  // element before it is greater. So for an even count, the lower middle value is the largest of
  // the first half. Example: {4, 1, 3, 2} has middle 2, upper 3 and lower max{1, 2} = 2, which
  // gives a median of 2.5.
  std::ranges::nth_element(values, values.begin() + static_cast<std::ptrdiff_t>(middle));
  const double upper = values[middle];
  if (values.size() % 2 == 1) return upper;
  const double lower =
      *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
  // Halving the difference, rather than the sum, keeps two huge finite values from overflowing to
  // infinity.
  return lower + (upper - lower) / 2;
}

// The index of each pair's last outcome, the one the forms show, in measured order.
std::vector<std::size_t> last_outcomes(const MeshResult& result) {
  const PairMatrix matrix(result);
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < result.pairs.size(); ++i) {
    const PairOutcome& pair = result.pairs[i];
    // Comparing addresses keeps only the outcome that the matrix holds for this client and server,
    // so an earlier try of a retried pair never passes. Pairs of a node with itself are skipped.
    if (pair.client != pair.server && matrix.at(pair.client, pair.server) == &pair) {
      indices.push_back(i);
    }
  }
  return indices;
}

// Each measured pair's change from the baseline's figure for the same two names, in percent; a
// baseline figure of 0 gives no change.
void compare_with(const MeshResult& result, const std::vector<std::size_t>& outcomes,
                  const Baseline& baseline, double max_drop_percent, Verdict& verdict) {
  // The keys view the baseline's own strings, so the map is only valid within this call. If the
  // baseline repeats a client and server, the later figure wins.
  std::map<std::pair<std::string_view, std::string_view>, double> figures;
  for (const BaselinePair& pair : baseline.pairs) figures[{pair.client, pair.server}] = pair.bps;
  for (const std::size_t index : outcomes) {
    const PairOutcome& pair = result.pairs[index];
    if (pair.failed()) continue;
    const auto figure =
        figures.find({result.nodes[pair.client].name, result.nodes[pair.server].name});
    // Written as !(x > 0) so that a NaN figure is rejected along with zero and negative ones, and
    // no division by zero can follow.
    if (figure == figures.end() || !(figure->second > 0) || !std::isfinite(figure->second)) {
      continue;
    }
    // Example: a baseline of 10e9 and a measured 7.5e9 give (7.5e9 - 10e9) / 10e9 * 100 = -25, so
    // a fall shows as a negative change.
    const double change = (pair.result.avg_bps - figure->second) / figure->second * 100;
    if (std::isfinite(change)) verdict.change_percent[index] = change;
  }
  BaselineComparison comparison{.started_at = baseline.started_at,
                                .max_drop_percent = max_drop_percent};
  // Nodes are matched by name only; a node counts as on both sides if its name appears in both
  // runs, whatever its address.
  const std::set<std::string_view> there(baseline.nodes.begin(), baseline.nodes.end());
  std::set<std::string_view> here;
  for (const MeshNode& node : result.nodes) {
    here.insert(node.name);
    if (!there.contains(node.name)) comparison.only_here.push_back(node.name);
  }
  for (const std::string& name : baseline.nodes) {
    if (!here.contains(name)) comparison.only_there.push_back(name);
  }
  verdict.baseline = std::move(comparison);
}

void find_slow_pairs(const MeshResult& result, const std::vector<std::size_t>& outcomes,
                     const VerdictSettings& settings, Verdict& verdict) {
  for (const std::size_t index : outcomes) {
    const PairOutcome& pair = result.pairs[index];
    if (pair.failed()) continue;
    // With the relative rule and no measured pair there is no threshold, so in that case only a
    // baseline drop can make a pair slow.
    const bool below = verdict.threshold_bps && pair.result.avg_bps < *verdict.threshold_bps;
    std::optional<double> drop;
    if (const std::optional<double> change = verdict.change_percent[index];
        change && -*change > settings.max_drop_percent) {
      drop = -*change;
    }
    if (!below && !drop) continue;
    verdict.slow.push_back({.pair = index, .drop_percent = drop});
    // Indexed by position in result.pairs so that is_slow() answers for later steps and for
    // callers in the same terms as the outcomes.
    verdict.slow_by_pair[index] = true;
  }
}

// The most common of `errors`, the first to come among equals.
std::string common_cause(const std::vector<std::string_view>& errors) {
  // A vector searched in order, not a map, so that counts keep the order of first appearance.
  // max_element then returns the first of several equal counts, which makes that error the cause.
  std::vector<std::pair<std::string_view, std::size_t>> counts;
  for (const std::string_view error : errors) {
    const auto known =
        std::ranges::find(counts, error, &std::pair<std::string_view, std::size_t>::first);
    if (known == counts.end()) {
      counts.emplace_back(error, 1);
    } else {
      ++known->second;
    }
  }
  const auto most = std::ranges::max_element(counts, std::less<>(),
                                             &std::pair<std::string_view, std::size_t>::second);
  // No errors leave counts empty, and the cause is then an empty string.
  return most == counts.end() ? std::string() : std::string(most->first);
}

// A node's pairs of one direction: the bandwidths measured and how many of them are slow.
struct Direction {
  std::vector<double> bps;
  std::size_t slow = 0;

  // More than half slow, of at least two: a single pair cannot tell its node from its link.
  [[nodiscard]] bool suspect() const { return bps.size() >= 2 && slow * 2 > bps.size(); }
};

struct NodeTally {
  Direction sending;
  Direction receiving;
  std::size_t outcomes = 0;
  std::vector<std::string_view> errors;  // of its failed pairs
};

std::vector<NodeTally> tally_nodes(const MeshResult& result,
                                   const std::vector<std::size_t>& outcomes,
                                   const Verdict& verdict) {
  std::vector<NodeTally> tallies(result.nodes.size());
  for (const std::size_t index : outcomes) {
    const PairOutcome& pair = result.pairs[index];
    // A pair that was not measured counts towards neither end's outcomes nor its errors.
    if (pair.not_measured) continue;
    // A pair that failed for want of its server's node's server is that node's alone.
    const bool serverless =
        pair.failed() && pair.error == no_server_error(result.nodes[pair.server].name);
    for (const std::size_t node : {pair.client, pair.server}) {
      // Skipping the client leaves its outcome count and its error list both untouched, so that
      // failure weighs against the server's node alone.
      if (serverless && node == pair.client) continue;
      NodeTally& tally = tallies[node];
      ++tally.outcomes;
      if (pair.failed()) tally.errors.push_back(pair.error);
    }
    // Failed pairs add no bandwidth to either direction, so Direction::bps holds measured pairs
    // only.
    if (pair.failed()) continue;
    const bool slow = verdict.is_slow(index);
    // The server's node is the sender and the client's node the receiver. One measured pair
    // therefore adds its bandwidth, and its slowness, to both ends.
    for (Direction* direction : {&tallies[pair.server].sending, &tallies[pair.client].receiving}) {
      direction->bps.push_back(pair.result.avg_bps);
      if (slow) ++direction->slow;
    }
  }
  return tallies;
}

// The median of the measured pairs that neither send from nor arrive at `node`.
std::optional<double> elsewhere(const MeshResult& result, const std::vector<std::size_t>& outcomes,
                                std::size_t node) {
  // Used as the comparison figure for a slow node: the median of the pairs that touch the node at
  // neither end.
  std::vector<double> bps;
  for (const std::size_t index : outcomes) {
    const PairOutcome& pair = result.pairs[index];
    if (!pair.failed() && pair.client != node && pair.server != node) {
      bps.push_back(pair.result.avg_bps);
    }
  }
  return median_of(std::move(bps));
}

void find_node_suspects(const MeshResult& result, const std::vector<std::size_t>& outcomes,
                        const std::vector<NodeTally>& tallies, Verdict& verdict) {
  for (std::size_t node = 0; node < tallies.size(); ++node) {
    const NodeTally& tally = tallies[node];
    const std::string& node_error = result.nodes[node].error;
    // Of at least two, as a lone failure cannot tell its node from its link.
    if (!node_error.empty() || (tally.outcomes >= 2 && tally.errors.size() * 2 > tally.outcomes)) {
      verdict.suspects.push_back(
          {.kind = Suspect::Kind::kNode,
           .node = node,
           .direction = SuspectDirection::kFailing,
           .pairs = tally.errors.size(),
           .of = tally.outcomes,
           .cause = node_error.empty() ? common_cause(tally.errors) : node_error});
    }
    const bool sending = tally.sending.suspect();
    const bool receiving = tally.receiving.suspect();
    if (!sending && !receiving) continue;
    // When the node is slow both ways, the two directions are merged, so pairs, of and the median
    // span all its measured pairs; for one direction only, just that one is used.
    Direction judged;
    if (sending) judged = tally.sending;
    if (receiving) {
      judged.bps.insert(judged.bps.end(), tally.receiving.bps.begin(), tally.receiving.bps.end());
      judged.slow += tally.receiving.slow;
    }
    // A node can get two suspects, a failing one pushed first and then a slow one, which keeps the
    // order the header promises.
    verdict.suspects.push_back({.kind = Suspect::Kind::kNode,
                                .node = node,
                                .direction = sending && receiving ? SuspectDirection::kBoth
                                             : sending            ? SuspectDirection::kSending
                                                                  : SuspectDirection::kReceiving,
                                .pairs = judged.slow,
                                .of = judged.bps.size(),
                                .median_bps = median_of(judged.bps),
                                .elsewhere_bps = elsewhere(result, outcomes, node)});
  }
}

void find_link_suspects(const MeshResult& result, const std::vector<NodeTally>& tallies,
                        Verdict& verdict) {
  for (const SlowPair& slow : verdict.slow) {
    const PairOutcome& pair = result.pairs[slow.pair];
    // A slow pair is left out when its server's node is a sending suspect or its client's node a
    // receiving suspect. A failing suspect alone does not explain a slow pair.
    if (tallies[pair.server].sending.suspect() || tallies[pair.client].receiving.suspect()) {
      continue;
    }
    verdict.suspects.push_back({.kind = Suspect::Kind::kLink, .pair = slow.pair});
  }
}

// The shortest decimal that reads back as `value`: "0.5", "20", "12.5".
std::string shortest(double value) {
  std::array<char, 32> buffer{};
  // to_chars with no precision writes the shortest form that reads back exactly. The fixed
  // two-decimal form is used only if it fails.
  const auto [end, failure] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return failure == std::errc() ? std::string(buffer.data(), end) : iperf::two_decimals(value);
}

std::string bandwidth_text(const MeshResult& result, double bps) {
  const iperf::BandwidthUnit unit = table_unit(result);
  return iperf::two_decimals(bps / unit.divisor) + " " + std::string(unit.name);
}

// "below 4.60 Gbps, half the median 9.20 Gbps", with a baseline ", or down more than 20% from
// the baseline".
std::string rule_text(const MeshResult& result, const Verdict& verdict) {
  std::string out;
  if (verdict.threshold_bps) {
    out = "below " + bandwidth_text(result, *verdict.threshold_bps) + ", ";
    if (verdict.rule == ThresholdRule::kMinBandwidth) {
      out += "--min-bandwidth";
    } else {
      // Exactly 0.5 reads "half"; any other factor, for example 0.3, reads "0.3 times the median".
      out += verdict.relative == 0.5 ? "half" : shortest(verdict.relative) + " times";
      out += " the median " + bandwidth_text(result, verdict.median_bps.value_or(0));
    }
  }
  if (verdict.baseline) {
    // With no threshold text the baseline clause stands alone; otherwise it is joined with ", or
    // ".
    out += out.empty() ? "" : ", or ";
    out += "down more than " + shortest(verdict.baseline->max_drop_percent) + "% from the baseline";
  }
  return out;
}

std::string counted(std::size_t count, std::string_view noun) {
  // The plural is made by appending "s" to any count other than one: "1 pair", "0 pairs", "2
  // pairs".
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

}  // namespace

Verdict judge_mesh(const MeshResult& result, const VerdictSettings& settings,
                   const Baseline* baseline) {
  // Only each pair's last outcome is judged, so a retried pair is counted once in every figure
  // below.
  const std::vector<std::size_t> outcomes = last_outcomes(result);
  Verdict verdict;
  verdict.relative = settings.relative;
  verdict.rule =
      settings.min_bandwidth_bps ? ThresholdRule::kMinBandwidth : ThresholdRule::kRelative;
  // Both vectors are sized to every outcome, earlier tries included, so that they can be indexed
  // by position in result.pairs.
  verdict.slow_by_pair.assign(result.pairs.size(), false);
  verdict.change_percent.assign(result.pairs.size(), std::nullopt);
  verdict.pairs = outcomes.size();
  std::vector<double> measured_bps;
  for (const std::size_t index : outcomes) {
    const PairOutcome& pair = result.pairs[index];
    if (pair.not_measured) {
      ++verdict.not_measured;
    } else if (pair.failed()) {
      ++verdict.failed;
    } else {
      measured_bps.push_back(pair.result.avg_bps);
    }
  }
  verdict.measured = measured_bps.size();
  verdict.median_bps = median_of(std::move(measured_bps));
  // An explicit minimum bandwidth wins even when a median exists. Otherwise, for example, relative
  // 0.5 and median 9.2e9 give a threshold of 4.6e9.
  if (settings.min_bandwidth_bps) {
    verdict.threshold_bps = settings.min_bandwidth_bps;
  } else if (verdict.median_bps) {
    verdict.threshold_bps = settings.relative * *verdict.median_bps;
  }
  // This must come before find_slow_pairs, which reads change_percent.
  if (baseline != nullptr) {
    compare_with(result, outcomes, *baseline, settings.max_drop_percent, verdict);
  }
  find_slow_pairs(result, outcomes, settings, verdict);
  // The tallies need slow_by_pair from the step before, and the link suspects need the tallies, so
  // these steps keep this order.
  const std::vector<NodeTally> tallies = tally_nodes(result, outcomes, verdict);
  find_node_suspects(result, outcomes, tallies, verdict);
  find_link_suspects(result, tallies, verdict);
  // Any failed or unmeasured pair makes the status failed, whether or not some pairs are slow.
  if (verdict.failed + verdict.not_measured > 0) {
    verdict.status = kStatusFailed;
  } else {
    verdict.status = verdict.slow.empty() ? kStatusHealthy : kStatusSlow;
  }
  return verdict;
}

std::string verdict_headline(const MeshResult& result, const Verdict& verdict) {
  if (verdict.pairs == 0) return "Verdict: no pairs to measure";
  // The short form is used only when everything was measured and nothing is slow. A run with slow
  // pairs but no failures still ends with "; 0 failed".
  if (verdict.measured == verdict.pairs && verdict.slow.empty()) {
    return "Verdict: all " + counted(verdict.pairs, "pair") + " measured, none slow";
  }
  std::string out = "Verdict: ";
  if (verdict.measured == 0) {
    out += "no pair measured";
  } else {
    out += std::to_string(verdict.slow.size()) + " of " + counted(verdict.measured, "pair") +
           " slow (" + rule_text(result, verdict) + ")";
  }
  // The failed count is always shown after the first clause; "not measured" appears only when some
  // pairs were not measured.
  out += "; " + std::to_string(verdict.failed) + " failed";
  if (verdict.not_measured > 0)
    out += "; " + std::to_string(verdict.not_measured) + " not measured";
  return out;
}

std::vector<std::string> suspect_lines(const MeshResult& result, const Verdict& verdict) {
  std::vector<std::string> lines;
  for (const Suspect& suspect : verdict.suspects) {
    if (suspect.kind == Suspect::Kind::kLink) {
      const PairOutcome& pair = result.pairs[suspect.pair];
      std::string line = text::escape_controls(direction_label(result, pair)) + ": " +
                         bandwidth_text(result, pair.result.avg_bps);
      // The slow entry is looked up again, by a linear search, only to learn whether a baseline
      // drop made the pair slow.
      const auto slow = std::ranges::find(verdict.slow, suspect.pair, &SlowPair::pair);
      if (slow != verdict.slow.end() && slow->drop_percent) {
        line += ", down " + one_decimal(*slow->drop_percent) + "% from the baseline";
      }
      lines.push_back(line + ", this link only");
      continue;
    }
    std::string line = text::escape_controls(result.nodes[suspect.node].name) + ": ";
    // A failing suspect shows its cause and no bandwidth, then moves on to the next suspect.
    if (suspect.direction == SuspectDirection::kFailing) {
      lines.push_back(line + "failed on " + std::to_string(suspect.pairs) + " of " +
                      counted(suspect.of, "pair") + ": " + text::escape_controls(suspect.cause));
      continue;
    }
    // kBoth reads "sending and receiving", matching the merged counts built in find_node_suspects.
    line += suspect.direction == SuspectDirection::kSending     ? "sending"
            : suspect.direction == SuspectDirection::kReceiving ? "receiving"
                                                                : "sending and receiving";
    line += " slow on " + std::to_string(suspect.pairs) + " of " + counted(suspect.of, "pair") +
            ", median " + bandwidth_text(result, suspect.median_bps.value_or(0));
    if (suspect.elsewhere_bps) {
      // The elsewhere figure is converted with the same table unit but printed without it, since
      // the median just before it already names the unit.
      line += " against " +
              iperf::two_decimals(*suspect.elsewhere_bps / table_unit(result).divisor) +
              " elsewhere";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace orvo::mesh
