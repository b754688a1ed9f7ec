// The statistics of one network test, as printed by the client and by the server.
#pragma once

#include <string>

namespace orvo::iperf {

// Bandwidth in bits per second; round-trip values exactly as iperf3 reports them. Either the eight
// numbers are statistics and Error is empty, or Error says what failed and the numbers are zero.
struct NetworkResult {
  double min_bps = 0;
  double max_bps = 0;
  double avg_bps = 0;
  double stdev_bps = 0;
  double min_ms = 0;
  double max_ms = 0;
  double avg_ms = 0;
  double jitter_ms = 0;
  std::string error_text{};

  friend bool operator==(const NetworkResult&, const NetworkResult&) = default;
};

}  // namespace orvo::iperf
