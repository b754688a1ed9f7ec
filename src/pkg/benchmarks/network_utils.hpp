// Turning one iperf3 report into the statistics of a NetworkResult.
#pragma once

#include <memory>
#include <span>

#include "pkg/benchmarks/iperf3.hpp"
#include "pkg/benchmarks/network_result.hpp"
#include "sys/child.hpp"

namespace orvo::benchmarks {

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
[[nodiscard]] BandwidthStats calculateBpsStats(std::span<const double> samples);

// Minimum, maximum, mean and jitter of `samples`, all zero when it is empty. Same arithmetic
// guarantees as calculateBpsStats.
[[nodiscard]] LatencyStats calculateMsStats(std::span<const double> samples);

// The statistics of one report. A report carrying an iperf3 error gives a result whose Error is
// "iperf3 error: <text>" and whose numbers are all zero. Otherwise every positive bits_per_second
// and, independently, every positive rtt of every stream of every interval is a sample, in report
// order. Never fails; safe to call from any thread.
[[nodiscard]] NetworkResult processOutput(const iperf3Result& report);

// Takes SIGINT and SIGTERM away from their default action and starts the signal task: on the
// first of them it sends SIGKILL to `process` and ends this process with status 1 at once, with
// nothing more printed. Blocks the two signals in the calling thread, so call it before any other
// thread starts (threads inherit the mask). Returns at once.
void handleSignals(std::shared_ptr<const sys::Child> process);

}  // namespace orvo::benchmarks
