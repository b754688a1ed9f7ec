// Tests of the printed forms of a NetworkResult: JSON, text lines and the error lines.
#include "pkg/benchmarks/result_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

// Each case names only the fields it sets; the others, Error included, are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::benchmarks {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Members come in a fixed order, indented by two spaces, with a final newline. Each number is
// written with only the digits its double needs, and whole values with no decimal point: 2e9 as
// 2000000000, 50.0 / 3.0 as 16.666666666666668.
TEST(FormatJson, WritesWholeObject) {
  struct Case {
    std::string_view name;
    NetworkResult result;
    std::string_view json;
  };
  const Case cases[] = {
      {"statistics",
       {.MinBps = 1e9,
        .MaxBps = 3e9,
        .AvgBps = 2e9,
        .StdevBps = 1414213562.373095048801688724,
        .MinMs = 10,
        .MaxMs = 20,
        .AvgMs = 50.0 / 3.0,
        .JitterMs = 75.0 / 128.0},
       "{\n"
       "  \"min_bps\": 1000000000,\n"
       "  \"max_bps\": 3000000000,\n"
       "  \"avg_bps\": 2000000000,\n"
       "  \"stdev_bps\": 1414213562.373095,\n"
       "  \"min_ms\": 10,\n"
       "  \"max_ms\": 20,\n"
       "  \"avg_ms\": 16.666666666666668,\n"
       "  \"jitter_ms\": 0.5859375\n"
       "}\n"},
      {"exponent notation outside 1e-6 to 1e21",
       {.MinBps = 1e21,
        .MaxBps = 2.5e22,
        .AvgBps = 1.75e22,
        .MinMs = 5e-7,
        .MaxMs = 5e-7,
        .AvgMs = 5e-7},
       "{\n"
       "  \"min_bps\": 1e+21,\n"
       "  \"max_bps\": 2.5e+22,\n"
       "  \"avg_bps\": 1.75e+22,\n"
       "  \"stdev_bps\": 0,\n"
       "  \"min_ms\": 5e-7,\n"
       "  \"max_ms\": 5e-7,\n"
       "  \"avg_ms\": 5e-7,\n"
       "  \"jitter_ms\": 0\n"
       "}\n"},
      {"error member last, escaped",
       {.Error = "iperf3 error: a<b>&c \"quoted\"\n"},
       "{\n"
       "  \"min_bps\": 0,\n"
       "  \"max_bps\": 0,\n"
       "  \"avg_bps\": 0,\n"
       "  \"stdev_bps\": 0,\n"
       "  \"min_ms\": 0,\n"
       "  \"max_ms\": 0,\n"
       "  \"avg_ms\": 0,\n"
       "  \"jitter_ms\": 0,\n"
       "  \"error\": \"iperf3 error: a\\u003cb\\u003e\\u0026c \\\"quoted\\\"\\n\"\n"
       "}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // format_json yields either text or an error, so has_value is checked before either is read.
    const Expected<std::string> json = format_json(c.result);
    ASSERT_TRUE(json.has_value()) << json.error().message();
    EXPECT_EQ(*json, c.json);
  }
}

// Any infinity or NaN among the eight numbers refuses the whole object, even with Error set. The
// message names the first non-finite member in field order, so MaxBps's NaN wins over StdevBps's
// +Inf.
TEST(FormatJson, RejectsNonFiniteNumbers) {
  struct Case {
    std::string_view name;
    NetworkResult result;
    std::string_view message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"overflowed mean and deviation",
       {.MinBps = 1e308, .MaxBps = 1e308, .AvgBps = kInf, .StdevBps = kInf},
       "json: unsupported value: +Inf"},
      {"last number", {.JitterMs = kInf, .Error = "kept out"}, "json: unsupported value: +Inf"},
      {"negative infinity", {.MinMs = -kInf}, "json: unsupported value: -Inf"},
      {"first in field order wins",
       {.MaxBps = nan, .StdevBps = kInf},
       "json: unsupported value: NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Expected<std::string> json = format_json(c.result);
    ASSERT_FALSE(json.has_value());
    EXPECT_EQ(json.error().message(), c.message);
  }
}

// The failure line puts a fixed prefix before the error's message and ends it with a newline.
TEST(FormatJson, FailureLineCarriesTheError) {
  const Expected<std::string> json = format_json({.AvgBps = kInf});
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(format_json_failure_line(json.error()),
            "Error encoding result to JSON: json: unsupported value: +Inf\n");
}

// Bandwidth shows in Gbps only when AvgBps is strictly above 1e9, else in Mbps, and min, max and
// stdev take the unit the mean chose. Every figure has two decimals, infinity prints as +Inf, and
// a huge value is written out in full rather than in exponent form.
TEST(FormatText, WritesLinesOfScaledValues) {
  struct Case {
    std::string_view name;
    NetworkResult result;
    std::vector<std::string> lines;
  };
  // With nothing set, the bandwidth block still appears in Mbps, but there is no latency block.
  const Case cases[] = {
      {"megabits with latency",
       {.MinBps = 9e6,
        .MaxBps = 1.1e7,
        .AvgBps = 1e7,
        .StdevBps = 1e6,
        .MinMs = 10,
        .MaxMs = 20,
        .AvgMs = 50.0 / 3.0,
        .JitterMs = 75.0 / 128.0},
       {"Bandwidth:\n", "   Min/Avg/Max: 9.00/10.00/11.00 Mbps\n", "   Stdev: 1.00 Mbps\n",
        "Latency (approx.):\n", "   Min/Avg/Max: 10.00/16.67/20.00 ms\n", "   Jitter: 0.59 ms\n"}},
      {"gigabits",
       {.MinBps = 1e9, .MaxBps = 3e9, .AvgBps = 2e9, .StdevBps = 1414213562.373095048801688724},
       {"Bandwidth:\n", "   Min/Avg/Max: 1.00/2.00/3.00 Gbps\n", "   Stdev: 1.41 Gbps\n"}},
      {"mean of exactly 1e9 stays in megabits",
       {.MinBps = 9e8, .MaxBps = 1.1e9, .AvgBps = 1e9, .StdevBps = 1e8},
       {"Bandwidth:\n", "   Min/Avg/Max: 900.00/1000.00/1100.00 Mbps\n",
        "   Stdev: 100.00 Mbps\n"}},
      {"mean just above 1e9 is gigabits",
       {.MinBps = 1e9, .MaxBps = 1e9, .AvgBps = std::nextafter(1e9, kInf)},
       {"Bandwidth:\n", "   Min/Avg/Max: 1.00/1.00/1.00 Gbps\n", "   Stdev: 0.00 Gbps\n"}},
      {"all zero",
       {},
       {"Bandwidth:\n", "   Min/Avg/Max: 0.00/0.00/0.00 Mbps\n", "   Stdev: 0.00 Mbps\n"}},
      // The exact binary value is rounded: ties go to the even digit (0.125 -> 0.12, 0.375 ->
      // 0.38), and 2.675, stored a little below, goes down.
      {"exact binary rounding",
       {.MinBps = 1.25e5,
        .MaxBps = 1.25e5,
        .AvgBps = 1.25e5,
        .MinMs = 0.125,
        .MaxMs = 0.375,
        .AvgMs = 0.25,
        .JitterMs = 2.675},
       {"Bandwidth:\n", "   Min/Avg/Max: 0.12/0.12/0.12 Mbps\n", "   Stdev: 0.00 Mbps\n",
        "Latency (approx.):\n", "   Min/Avg/Max: 0.12/0.25/0.38 ms\n", "   Jitter: 2.67 ms\n"}},
      {"infinite mean and deviation",
       {.MinBps = 2e9, .MaxBps = 4e9, .AvgBps = kInf, .StdevBps = kInf},
       {"Bandwidth:\n", "   Min/Avg/Max: 2.00/+Inf/4.00 Gbps\n", "   Stdev: +Inf Gbps\n"}},
      {"huge values in plain notation",
       {.MinMs = 1e21, .MaxMs = 1e21, .AvgMs = 1e21},
       {"Bandwidth:\n", "   Min/Avg/Max: 0.00/0.00/0.00 Mbps\n", "   Stdev: 0.00 Mbps\n",
        "Latency (approx.):\n",
        "   Min/Avg/Max: 1000000000000000000000.00/1000000000000000000000.00/"
        "1000000000000000000000.00 ms\n",
        "   Jitter: 0.00 ms\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because format_text takes the result by mutable reference and rescales its bandwidth
    // fields, as the next test shows.
    NetworkResult result = c.result;
    EXPECT_EQ(format_text(result), c.lines);
  }
}

// After formatting, the four bps fields hold their value in the chosen unit: 9e6 becomes 9 in
// Mbps. The latency fields stay as they were.
TEST(FormatText, ScalesBandwidthInPlace) {
  NetworkResult result{.MinBps = 9e6,
                       .MaxBps = 1.1e7,
                       .AvgBps = 1e7,
                       .StdevBps = 1e6,
                       .MinMs = 10,
                       .MaxMs = 20,
                       .AvgMs = 15,
                       .JitterMs = 1};
  (void)format_text(result);
  EXPECT_EQ(result.MinBps, 9);
  EXPECT_EQ(result.MaxBps, 11);
  EXPECT_EQ(result.AvgBps, 10);
  EXPECT_EQ(result.StdevBps, 1);
  EXPECT_EQ(result.MinMs, 10);
  EXPECT_EQ(result.MaxMs, 20);
  EXPECT_EQ(result.AvgMs, 15);
  EXPECT_EQ(result.JitterMs, 1);

  // AvgBps 2e9 is above 1e9, so all four fields are divided by 1e9, the stdev's 5e8 becoming 0.5.
  NetworkResult fast{.MinBps = 1e9, .MaxBps = 3e9, .AvgBps = 2e9, .StdevBps = 5e8};
  (void)format_text(fast);
  EXPECT_EQ(fast.MinBps, 1);
  EXPECT_EQ(fast.MaxBps, 3);
  EXPECT_EQ(fast.AvgBps, 2);
  EXPECT_EQ(fast.StdevBps, 0.5);
}

// Only min, avg or max latency brings in the block; jitter alone does not. With the block there
// are 6 lines, the header at index 3; without it there are 3.
TEST(FormatText, LatencyBlockOnlyWhenMinAvgOrMaxIsNonZero) {
  struct Case {
    std::string_view name;
    NetworkResult result;
    bool has_latency;
  };
  const Case cases[] = {
      {"all zero", {}, false},           {"jitter alone does not count", {.JitterMs = 3}, false},
      {"min alone", {.MinMs = 1}, true}, {"avg alone", {.AvgMs = 1}, true},
      {"max alone", {.MaxMs = 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkResult result = c.result;
    const std::vector<std::string> lines = format_text(result);
    if (c.has_latency) {
      // The size is asserted first so that lines[3] is in range.
      ASSERT_EQ(lines.size(), 6U);
      EXPECT_EQ(lines[3], "Latency (approx.):\n");
    } else {
      EXPECT_EQ(lines.size(), 3U);
    }
  }
}

// Unlike the JSON form, the error line copies the text byte for byte between "Error: " and a
// newline, with <, &, quotes and a byte outside ASCII unchanged. An empty text still gives the
// prefix line.
TEST(FormatErrorLine, CopiesTheTextUnchanged) {
  EXPECT_EQ(format_error_line("iperf3 error: a<b>&c \"q\" \xff"),
            "Error: iperf3 error: a<b>&c \"q\" \xff\n");
  EXPECT_EQ(format_error_line(""), "Error: \n");
}

}  // namespace
}  // namespace orvo::benchmarks
