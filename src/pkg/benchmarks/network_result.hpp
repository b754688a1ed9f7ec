// The statistics of one network test, as printed by the client and by the server.
#pragma once

#include <string>

namespace orvo::benchmarks {

// Bandwidth in bits per second; round-trip values exactly as iperf3 reports them. Either the eight
// numbers are statistics and Error is empty, or Error says what failed and the numbers are zero.
struct NetworkResult {
  double MinBps = 0;
  double MaxBps = 0;
  double AvgBps = 0;
  double StdevBps = 0;
  double MinMs = 0;
  double MaxMs = 0;
  double AvgMs = 0;
  double JitterMs = 0;
  std::string Error{};
};

}  // namespace orvo::benchmarks
