// The part of an iperf3 JSON report that the benchmarks read, and iperf3's command lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvo::benchmarks {

// Field names follow the report record that the rest of the tool documents.
struct iperf3Stream {
  double BitsPerSecond = 0;  // "bits_per_second"
  double Rtt = 0;            // "rtt", as iperf3 reports it (microseconds on Linux)
};

struct iperf3Interval {
  std::vector<iperf3Stream> Streams;  // "streams"
};

struct iperf3Result {
  std::vector<iperf3Interval> Intervals;  // "intervals"
  std::string Error{};                    // "error": non-empty when the test failed
};

}  // namespace orvo::benchmarks
