// The bandwidth and round-trip statistics of an iperf3 report.
#include "pkg/benchmarks/network_utils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <span>
#include <thread>
#include <vector>

#include "sys/fd.hpp"
#include "sys/signals.hpp"

namespace orvo::benchmarks {
namespace {

struct Spread {
  double min = 0;
  double max = 0;
  double mean = 0;
};

// One pass for the extremes and the sum, in sample order. The first sample is visited again on
// purpose: it changes nothing and keeps the loop uniform.
Spread spread_of(std::span<const double> samples) {
  Spread spread{.min = samples.front(), .max = samples.front()};
  double sum = 0;
  for (const double sample : samples) {
    if (spread.min > sample) spread.min = sample;
    if (sample > spread.max) spread.max = sample;
    sum = sum + sample;
  }
  spread.mean = sum / static_cast<double>(samples.size());
  return spread;
}

}  // namespace

BandwidthStats calculateBpsStats(std::span<const double> samples) {
  if (samples.empty()) return {};
  const Spread spread = spread_of(samples);
  BandwidthStats stats{.min = spread.min, .max = spread.max, .mean = spread.mean};
  if (samples.size() < 2) return stats;
  double sum_of_squares = 0;
  for (const double sample : samples) {
    const double deviation = sample - spread.mean;
    sum_of_squares = sum_of_squares + deviation * deviation;
  }
  stats.stdev = std::sqrt(sum_of_squares / static_cast<double>(samples.size() - 1));
  return stats;
}

LatencyStats calculateMsStats(std::span<const double> samples) {
  if (samples.empty()) return {};
  const Spread spread = spread_of(samples);
  LatencyStats stats{.min = spread.min, .max = spread.max, .mean = spread.mean};
  double jitter = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const double difference = std::fabs(samples[i] - samples[i - 1]);
    jitter = jitter + (difference - jitter) * 0.0625;
  }
  stats.jitter = jitter;
  return stats;
}

NetworkResult processOutput(const iperf3Result& report) {
  if (!report.Error.empty()) return NetworkResult{.Error = "iperf3 error: " + report.Error};

  const BandwidthStats bandwidth = calculateBpsStats(report.BandwidthSamples);
  const LatencyStats latency = calculateMsStats(report.RttSamples);
  NetworkResult result;
  result.MinBps = bandwidth.min;
  result.MaxBps = bandwidth.max;
  result.AvgBps = bandwidth.mean;
  result.StdevBps = bandwidth.stdev;
  result.MinMs = latency.min;
  result.MaxMs = latency.max;
  result.AvgMs = latency.mean;
  result.JitterMs = latency.jitter;
  return result;
}

void handleSignals(std::shared_ptr<const sys::Child> process) {
  sys::block_signals({SIGINT, SIGTERM});
  // Killing iperf3 ends its output, perhaps inside a report, and the decoding and printing tasks
  // could print that failure before the process is gone. Standard output is turned to /dev/null
  // first, so that nothing is printed after the signal but the rest of a write under way.
  Expected<sys::Fd> null = sys::open_fd("/dev/null", O_WRONLY);
  // The process ends under this thread; nothing joins it.
  std::thread([process = std::move(process), null = std::move(null)] {
    (void)sys::wait_for_signal({SIGINT, SIGTERM});
    if (null) (void)::dup2(null->get(), STDOUT_FILENO);
    (void)process->kill(SIGKILL);
    std::_Exit(EXIT_FAILURE);
  }).detach();
}

}  // namespace orvo::benchmarks
