// The bandwidth and round-trip statistics of one iperf3 report.
#pragma once

#include <span>

#include "iperf/iperf3_report.hpp"
#include "iperf/network_result.hpp"

namespace orvo::iperf {

// Bandwidth statistics, in the unit of the samples.
struct BandwidthStats {
  double min = 0;
  double max = 0;
  double mean = 0;
  double stdev = 0;  // sample standard deviation (divisor n - 1); 0 for fewer than two samples
};

// Round-trip statistics, in the unit of the samples.
struct LatencyStats {
  double min = 0;
  double max = 0;
  double mean = 0;
  double jitter = 0;  // RFC 3550 smoothing (gain 1/16) of successive differences; 0 below two
};

// Minimum, maximum, mean and sample standard deviation of `samples`, all zero when it is empty.
// Computed in a fixed order of double operations, so the results are reproducible to the bit; the
// mean and deviation become +infinity when a running sum overflows.
[[nodiscard]] BandwidthStats bandwidth_stats(std::span<const double> samples);

// Minimum, maximum, mean and jitter of `samples`, all zero when it is empty. Same arithmetic
// guarantees as bandwidth_stats.
[[nodiscard]] LatencyStats latency_stats(std::span<const double> samples);

// The statistics of one report. A report carrying an iperf3 error gives a result whose Error is
// "iperf3 error: <text>" and whose numbers are all zero. Otherwise every positive bits_per_second
// and, independently, every positive rtt of every stream of every interval is a sample, in report
// order. Never fails; safe to call from any thread.
[[nodiscard]] NetworkResult analyze_report(const Iperf3Report& report);

}  // namespace orvo::iperf
