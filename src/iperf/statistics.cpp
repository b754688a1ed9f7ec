// The bandwidth and round-trip statistics of an iperf3 report.
#include "iperf/statistics.hpp"

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace orvo::iperf {
namespace {

// Extremes and mean shared by both statistics; spread_of needs a non-empty span, which both
// callers check first.
struct Spread {
  double min = 0;
  double max = 0;
  double mean = 0;
};

// One pass for the extremes and the sum, in sample order. The first sample is visited again on
// purpose: it changes nothing and keeps the loop uniform.
Spread spread_of(std::span<const double> samples) {
  // Seeding from the first sample rather than zero keeps the extremes right when every sample is
  // negative or large.
  Spread spread{.min = samples.front(), .max = samples.front()};
  double sum = 0;
  for (const double sample : samples) {
    if (spread.min > sample) spread.min = sample;
    if (sample > spread.max) spread.max = sample;
    sum = sum + sample;
  }
  // Samples 2, 4, 9 sum to 15, giving mean 5.
  spread.mean = sum / static_cast<double>(samples.size());
  return spread;
}

}  // namespace

BandwidthStats bandwidth_stats(std::span<const double> samples) {
  if (samples.empty()) return {};
  const Spread spread = spread_of(samples);
  BandwidthStats stats{.min = spread.min, .max = spread.max, .mean = spread.mean};
  // A single sample keeps stdev at 0, since the divisor n - 1 would be zero.
  if (samples.size() < 2) return stats;
  double sum_of_squares = 0;
  for (const double sample : samples) {
    const double deviation = sample - spread.mean;
    sum_of_squares = sum_of_squares + deviation * deviation;
  }
  // For 2, 4, 9 with mean 5: squares 9 + 1 + 16 = 26, divided by 2 is 13, root about 3.61.
  stats.stdev = std::sqrt(sum_of_squares / static_cast<double>(samples.size() - 1));
  return stats;
}

LatencyStats latency_stats(std::span<const double> samples) {
  if (samples.empty()) return {};
  const Spread spread = spread_of(samples);
  LatencyStats stats{.min = spread.min, .max = spread.max, .mean = spread.mean};
  double jitter = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const double difference = std::fabs(samples[i] - samples[i - 1]);
    // Each step moves jitter a sixteenth of the way toward the newest difference: samples 10, 26
    // give difference 16, jitter 1.
    jitter = jitter + (difference - jitter) * 0.0625;
  }
  stats.jitter = jitter;
  return stats;
}

NetworkResult analyze_report(const Iperf3Report& report) {
  // An error report skips both statistics, so every number stays at its default zero.
  if (!report.error_text.empty())
    return NetworkResult{.error_text = "iperf3 error: " + report.error_text};

  const BandwidthStats bandwidth = bandwidth_stats(report.bandwidth_samples);
  const LatencyStats latency = latency_stats(report.rtt_samples);
  NetworkResult result;
  result.min_bps = bandwidth.min;
  result.max_bps = bandwidth.max;
  result.avg_bps = bandwidth.mean;
  result.stdev_bps = bandwidth.stdev;
  result.min_ms = latency.min;
  result.max_ms = latency.max;
  result.avg_ms = latency.mean;
  result.jitter_ms = latency.jitter;
  return result;
}

}  // namespace orvo::iperf
