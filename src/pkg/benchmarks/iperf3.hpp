// What the benchmarks read of an iperf3 JSON report.
#pragma once

#include <string>
#include <vector>

namespace orvo::benchmarks {

// One entry of an interval's "streams" list.
struct iperf3Stream {
  double BitsPerSecond = 0;  // "bits_per_second"
  double Rtt = 0;            // "rtt", as iperf3 reports it (microseconds on Linux); 0 when absent
};

// One report, reduced to what the statistics need: its error text and the samples of every stream
// entry of every interval, in report order. A report of hundreds of megabytes thus costs only its
// samples: the intervals themselves are not kept.
struct iperf3Result {
  std::string Error{};                   // "error": non-empty when the test failed
  std::vector<double> BandwidthSamples;  // the positive bits_per_second values
  std::vector<double> RttSamples;        // the positive rtt values

  // Takes the next stream entry. Zero or negative values are no samples: a receiving stream
  // reports no rtt, which reads as 0. The two tests are independent.
  void add_stream(const iperf3Stream& stream) {
    if (stream.BitsPerSecond > 0) BandwidthSamples.push_back(stream.BitsPerSecond);
    if (stream.Rtt > 0) RttSamples.push_back(stream.Rtt);
  }
};

}  // namespace orvo::benchmarks
