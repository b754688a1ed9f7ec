// Laying a mesh result out as a matrix.
#include "mesh/mesh_matrix.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdio>

namespace orvo::mesh {

// Every cell starts null. Worked example with 3 nodes: client 2 and server 0 land at index 2*3+0 =
// 6, in row 2, column 0. A later outcome for the same ordered pair overwrites the earlier one.
PairMatrix::PairMatrix(const MeshResult& result)
    : size_(result.nodes.size()), cells_(size_ * size_, nullptr) {
  for (const PairOutcome& pair : result.pairs) {
    assert(pair.client < size_ && pair.server < size_);
    // A pair whose client and server are the same node is skipped, so the diagonal stays null.
    if (pair.client == pair.server) continue;
    cells_[pair.client * size_ + pair.server] = &pair;
  }
}

const PairOutcome* PairMatrix::at(std::size_t receiving, std::size_t sending) const {
  assert(receiving < size_ && sending < size_);
  return cells_[receiving * size_ + sending];
}

std::optional<BandwidthRange> measured_range(const MeshResult& result) {
  std::optional<BandwidthRange> range;
  for (const PairOutcome& pair : result.pairs) {
    const double bps = pair.result.avg_bps;
    // Failed pairs and NaN bandwidths are skipped. The first measured value sets both ends of the
    // range, and later values widen it.
    if (pair.failed() || std::isnan(bps)) continue;
    if (!range) {
      range = BandwidthRange{.lowest_bps = bps, .highest_bps = bps};
      continue;
    }
    range->lowest_bps = std::min(range->lowest_bps, bps);
    range->highest_bps = std::max(range->highest_bps, bps);
  }
  return range;
}

iperf::BandwidthUnit table_unit(const MeshResult& result) {
  const std::optional<BandwidthRange> range = measured_range(result);
  // With nothing measured, the highest bandwidth counts as 0, which picks the smaller unit.
  return iperf::bandwidth_unit(range ? range->highest_bps : 0);
}

std::string direction_label(const MeshResult& result, const PairOutcome& pair) {
  return result.nodes[pair.client].name + " <- " + result.nodes[pair.server].name;
}

bool round_trips_integral(const MeshResult& result) {
  for (const PairOutcome& pair : result.pairs) {
    const double value = pair.server_result.avg_ms;
    // Failed pairs are ignored. A single measured round trip that is non-finite or has a fraction
    // makes every form use two decimals.
    if (!pair.failed() && (!std::isfinite(value) || std::trunc(value) != value)) return false;
  }
  return true;
}

std::string round_trip_text(double avg_ms, bool integral) {
  if (!integral) return iperf::two_decimals(avg_ms);
  // Integral and finite: "%.0f" writes every digit, as "%.2f" does, without the decimals.
  std::array<char, 320> buffer{};
  const int length = std::snprintf(buffer.data(), buffer.size(), "%.0f", avg_ms);
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::string one_decimal(double value) {
  if (!std::isfinite(value)) return iperf::two_decimals(value);
  std::array<char, 320> buffer{};
  const int length = std::snprintf(buffer.data(), buffer.size(), "%.1f", value);
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace orvo::mesh
