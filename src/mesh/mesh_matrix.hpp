// A mesh result laid out as a matrix, as every printed form shows it: a row per receiving node (the
// pair's client), a column per sending node (the pair's server), and one bandwidth unit for all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "iperf/result_format.hpp"
#include "mesh/mesh_result.hpp"

namespace orvo::mesh {

// Each ordered pair's outcome by (receiving, sending) node. Null on the diagonal and for a pair
// that was not measured; the last outcome when a pair was measured more than once. Holds pointers
// into the result, which must outlive it. Precondition: every pair names nodes of the result.
class PairMatrix {
 public:
  explicit PairMatrix(const MeshResult& result);

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] const PairOutcome* at(std::size_t receiving, std::size_t sending) const;

 private:
  std::size_t size_;
  std::vector<const PairOutcome*> cells_;  // row-major
};

// The lowest and highest bandwidth (the client's avg_bps) among the pairs that did not fail.
struct BandwidthRange {
  double lowest_bps = 0;
  double highest_bps = 0;
};

// The range of the measured bandwidths; none when no pair was measured. NaN is left out.
[[nodiscard]] std::optional<BandwidthRange> measured_range(const MeshResult& result);

// The unit of a whole table: Gbps when the largest measured bandwidth is above 1e9, else Mbps (also
// when nothing was measured).
[[nodiscard]] iperf::BandwidthUnit table_unit(const MeshResult& result);

// Whether every measured pair's round trip (the server's avg_ms) is a whole number: then every
// form writes the round trips as integers, else with two decimals (round_trip_text).
[[nodiscard]] bool round_trips_integral(const MeshResult& result);

// A round trip in µs as every form writes it: "%.0f" when `integral` (round_trips_integral), else
// iperf::two_decimals.
[[nodiscard]] std::string round_trip_text(double avg_ms, bool integral);

// `value` as "%.1f" writes it (a time in seconds, a change in percent); a non-finite value named
// as iperf::two_decimals names it.
[[nodiscard]] std::string one_decimal(double value);

// "<receiving node> <- <sending node>", the names as they are (each form escapes them its way).
[[nodiscard]] std::string direction_label(const MeshResult& result, const PairOutcome& pair);

}  // namespace orvo::mesh
