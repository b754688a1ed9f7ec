// Tests of the report statistics: analyze_report, bandwidth_stats and latency_stats.
#include "iperf/statistics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::iperf {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

void expect_all_numbers_zero(const NetworkResult& result) {
  EXPECT_EQ(result.min_bps, 0);
  EXPECT_EQ(result.max_bps, 0);
  EXPECT_EQ(result.avg_bps, 0);
  EXPECT_EQ(result.stdev_bps, 0);
  EXPECT_EQ(result.min_ms, 0);
  EXPECT_EQ(result.max_ms, 0);
  EXPECT_EQ(result.avg_ms, 0);
  EXPECT_EQ(result.jitter_ms, 0);
}

// One interval per inner list; each stream given as {bits_per_second, rtt}, taken in order as the
// report reader takes them.
Iperf3Report report_of(const std::vector<std::vector<Iperf3Stream>>& intervals) {
  Iperf3Report report;
  for (const auto& streams : intervals) {
    for (const Iperf3Stream& stream : streams) report.add_stream(stream);
  }
  return report;
}

TEST(BandwidthStats, ComputesEachStatistic) {
  struct Case {
    std::string_view name;
    std::vector<double> samples;
    BandwidthStats expected;
  };
  const Case cases[] = {
      {"no samples", {}, {0, 0, 0, 0}},
      {"one sample", {7.5e6}, {7.5e6, 7.5e6, 7.5e6, 0}},
      // The deviation divides by n - 1: with n it would be sqrt(2e12 / 3).
      {"three samples", {1e7, 9e6, 1.1e7}, {9e6, 1.1e7, 1e7, 1e6}},
      {"mean of exactly 1e9", {9e8, 1e9, 1.1e9}, {9e8, 1.1e9, 1e9, 1e8}},
      {"deviation rounds once", {3e9, 1e9}, {1e9, 3e9, 2e9, 1414213562.373095048801688724}},
      // Summed in order, 1e16 + 1 rounds back to 1e16 twice; any other order would give 1e16 + 2.
      {"sum in sample order", {1e16, 1, 1}, {1, 1e16, 1e16 / 3, 5773502691896257.0}},
      {"sum overflows", {1e308, 1e308}, {1e308, 1e308, kInf, kInf}},
      {"squares overflow", {1e200, 1e-10}, {1e-10, 1e200, 5e199, kInf}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BandwidthStats stats = bandwidth_stats(c.samples);
    EXPECT_EQ(stats.min, c.expected.min);
    EXPECT_EQ(stats.max, c.expected.max);
    EXPECT_EQ(stats.mean, c.expected.mean);
    EXPECT_EQ(stats.stdev, c.expected.stdev);
  }
}

TEST(LatencyStats, ComputesEachStatistic) {
  struct Case {
    std::string_view name;
    std::vector<double> samples;
    LatencyStats expected;
  };
  const Case cases[] = {
      {"no samples", {}, {0, 0, 0, 0}},
      {"one sample", {42}, {42, 42, 42, 0}},
      // Jitter 0.625 after the second sample, then 0.625 + (0 - 0.625) / 16 = 75/128.
      {"three samples", {10, 20, 20}, {10, 20, 50.0 / 3.0, 75.0 / 128.0}},
      {"falling values count as positive differences", {20, 10}, {10, 20, 15, 0.625}},
      {"order matters for jitter", {20, 20, 10}, {10, 20, 50.0 / 3.0, 0.625}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LatencyStats stats = latency_stats(c.samples);
    EXPECT_EQ(stats.min, c.expected.min);
    EXPECT_EQ(stats.max, c.expected.max);
    EXPECT_EQ(stats.mean, c.expected.mean);
    EXPECT_EQ(stats.jitter, c.expected.jitter);
  }
}

TEST(AnalyzeReport, ReportErrorWinsOverSamples) {
  Iperf3Report report = report_of({{{.bits_per_second = 1e9, .rtt = 50}}});
  report.error_text = "unable to connect to server: Connection refused\n<&>";
  const NetworkResult result = analyze_report(report);
  EXPECT_EQ(result.error_text,
            "iperf3 error: unable to connect to server: Connection refused\n<&>");
  expect_all_numbers_zero(result);
}

TEST(AnalyzeReport, NoPositiveSamplesGiveZeros) {
  struct Case {
    std::string_view name;
    Iperf3Report report;
  };
  const Case cases[] = {
      {"no intervals", {}},
      {"empty streams", report_of({{}, {}})},
      {"zero and negative values",
       report_of({{{.bits_per_second = 0, .rtt = 0}}, {{.bits_per_second = -5, .rtt = -1}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NetworkResult result = analyze_report(c.report);
    EXPECT_EQ(result.error_text, "");
    expect_all_numbers_zero(result);
  }
}

TEST(AnalyzeReport, GathersPositiveSamplesInReportOrder) {
  // Bandwidth and rtt are filtered independently, and the rtt samples run 10, 20, 20 across
  // interval and stream boundaries; a different order would change the jitter.
  const Iperf3Report report = report_of({
      {{.bits_per_second = 1e9, .rtt = 10}, {.bits_per_second = 0, .rtt = 20}},
      {},
      {{.bits_per_second = 3e9, .rtt = 0}, {.bits_per_second = -1, .rtt = -3}},
      {{.bits_per_second = 2e9, .rtt = 20}},
  });
  const NetworkResult result = analyze_report(report);
  EXPECT_EQ(result.error_text, "");
  EXPECT_EQ(result.min_bps, 1e9);
  EXPECT_EQ(result.max_bps, 3e9);
  EXPECT_EQ(result.avg_bps, 2e9);
  EXPECT_EQ(result.stdev_bps, 1e9);
  EXPECT_EQ(result.min_ms, 10);
  EXPECT_EQ(result.max_ms, 20);
  EXPECT_EQ(result.avg_ms, 50.0 / 3.0);
  EXPECT_EQ(result.jitter_ms, 75.0 / 128.0);
}

TEST(AnalyzeReport, StreamsWithoutRttLeaveLatencyZero) {
  // A receiving client's streams carry no "rtt", which reads as 0.
  const Iperf3Report report = report_of({{{.bits_per_second = 4e6}}, {{.bits_per_second = 6e6}}});
  const NetworkResult result = analyze_report(report);
  EXPECT_EQ(result.avg_bps, 5e6);
  EXPECT_EQ(result.min_ms, 0);
  EXPECT_EQ(result.max_ms, 0);
  EXPECT_EQ(result.avg_ms, 0);
  EXPECT_EQ(result.jitter_ms, 0);
}

}  // namespace
}  // namespace orvo::iperf
