// Tests of the printed forms of a NetworkResult: text lines and the error lines.
#include "iperf/result_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "iperf/result_json.hpp"

// Each case names only the fields it sets; the others, Error included, are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::iperf {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// format_json refuses an infinite number, and format_json_failure_line turns that error into one
// line: a fixed prefix, the error's message, then a newline.
TEST(FormatJson, FailureLineCarriesTheError) {
  const Expected<std::string> json = format_json({.avg_bps = kInf});
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(format_json_failure_line(json.error()),
            "Error encoding result to JSON: json: unsupported value: +Inf\n");
}

// The bandwidth unit follows avg_bps alone: Mbps up to and including 1e9, Gbps above it, with min,
// max and stdev divided by that same unit. So 9e6 bps reads 9.00 Mbps, and 1414213562.37 bps
// against a 2e9 mean reads 1.41 Gbps. Every value gets two decimals, so 50/3 ms prints 16.67 and
// 75/128 ms prints 0.59. +Inf and 1e21 are printed as they are, without an exponent.
TEST(FormatText, WritesLinesOfScaledValues) {
  struct Case {
    std::string_view name;
    NetworkResult result;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"megabits with latency",
       {.min_bps = 9e6,
        .max_bps = 1.1e7,
        .avg_bps = 1e7,
        .stdev_bps = 1e6,
        .min_ms = 10,
        .max_ms = 20,
        .avg_ms = 50.0 / 3.0,
        .jitter_ms = 75.0 / 128.0},
       {"Bandwidth:\n", "   Min/Avg/Max: 9.00/10.00/11.00 Mbps\n", "   Stdev: 1.00 Mbps\n",
        "Latency (approx.):\n", "   Min/Avg/Max: 10.00/16.67/20.00 ms\n", "   Jitter: 0.59 ms\n"}},
      {"gigabits",
       {.min_bps = 1e9, .max_bps = 3e9, .avg_bps = 2e9, .stdev_bps = 1414213562.373095048801688724},
       {"Bandwidth:\n", "   Min/Avg/Max: 1.00/2.00/3.00 Gbps\n", "   Stdev: 1.41 Gbps\n"}},
      {"mean of exactly 1e9 stays in megabits",
       {.min_bps = 9e8, .max_bps = 1.1e9, .avg_bps = 1e9, .stdev_bps = 1e8},
       {"Bandwidth:\n", "   Min/Avg/Max: 900.00/1000.00/1100.00 Mbps\n",
        "   Stdev: 100.00 Mbps\n"}},
      {"mean just above 1e9 is gigabits",
       {.min_bps = 1e9, .max_bps = 1e9, .avg_bps = std::nextafter(1e9, kInf)},
       {"Bandwidth:\n", "   Min/Avg/Max: 1.00/1.00/1.00 Gbps\n", "   Stdev: 0.00 Gbps\n"}},
      {"all zero",
       {},
       {"Bandwidth:\n", "   Min/Avg/Max: 0.00/0.00/0.00 Mbps\n", "   Stdev: 0.00 Mbps\n"}},
      // The exact binary value is rounded: ties go to the even digit (0.125 -> 0.12, 0.375 ->
      // 0.38), and 2.675, stored a little below, goes down.
      {"exact binary rounding",
       {.min_bps = 1.25e5,
        .max_bps = 1.25e5,
        .avg_bps = 1.25e5,
        .min_ms = 0.125,
        .max_ms = 0.375,
        .avg_ms = 0.25,
        .jitter_ms = 2.675},
       {"Bandwidth:\n", "   Min/Avg/Max: 0.12/0.12/0.12 Mbps\n", "   Stdev: 0.00 Mbps\n",
        "Latency (approx.):\n", "   Min/Avg/Max: 0.12/0.25/0.38 ms\n", "   Jitter: 2.67 ms\n"}},
      {"infinite mean and deviation",
       {.min_bps = 2e9, .max_bps = 4e9, .avg_bps = kInf, .stdev_bps = kInf},
       {"Bandwidth:\n", "   Min/Avg/Max: 2.00/+Inf/4.00 Gbps\n", "   Stdev: +Inf Gbps\n"}},
      {"huge values in plain notation",
       {.min_ms = 1e21, .max_ms = 1e21, .avg_ms = 1e21},
       {"Bandwidth:\n", "   Min/Avg/Max: 0.00/0.00/0.00 Mbps\n", "   Stdev: 0.00 Mbps\n",
        "Latency (approx.):\n",
        "   Min/Avg/Max: 1000000000000000000000.00/1000000000000000000000.00/"
        "1000000000000000000000.00 ms\n",
        "   Jitter: 0.00 ms\n"}},
  };
  for (const Case& c : cases) {
    // The case name is attached to any failure inside the loop, since all the cases share one
    // test.
    SCOPED_TRACE(c.name);
    std::string expected;
    // Joining the lines in order makes a missing, extra or reordered line fail the single
    // comparison below.
    for (const std::string& line : c.lines) expected += line;
    EXPECT_EQ(format_text(c.result), expected);
  }
}

TEST(FormatText, LeavesTheResultAsItWas) {
  // Printing scales copies: a result formatted twice reads the same both times.
  const NetworkResult result{.min_bps = 9e6,
                             .max_bps = 1.1e7,
                             .avg_bps = 1e7,
                             .stdev_bps = 1e6,
                             .min_ms = 10,
                             .max_ms = 20,
                             .avg_ms = 15,
                             .jitter_ms = 1};
  // Only the four bandwidth members are compared afterwards, as those are the ones the text scales
  // to Mbps or Gbps.
  const NetworkResult before = result;
  const std::string first = format_text(result);
  EXPECT_EQ(format_text(result), first);
  EXPECT_EQ(result.min_bps, before.min_bps);
  EXPECT_EQ(result.avg_bps, before.avg_bps);
  EXPECT_EQ(result.max_bps, before.max_bps);
  EXPECT_EQ(result.stdev_bps, before.stdev_bps);
}

// The latency block depends on min_ms, avg_ms and max_ms only; jitter_ms set on its own leaves it
// out.
TEST(FormatText, LatencyBlockOnlyWhenMinAvgOrMaxIsNonZero) {
  struct Case {
    std::string_view name;
    NetworkResult result;
    bool has_latency;
  };
  const Case cases[] = {
      {"all zero", {}, false},
      {"jitter alone does not count", {.jitter_ms = 3}, false},
      {"min alone", {.min_ms = 1}, true},
      {"avg alone", {.avg_ms = 1}, true},
      {"max alone", {.max_ms = 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = format_text(c.result);
    EXPECT_EQ(text.find("Latency (approx.):\n") != std::string::npos, c.has_latency) << text;
    // The bandwidth block has three lines (heading, Min/Avg/Max, Stdev), and latency adds three
    // more, so there are 3 or 6 newlines in all.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.has_latency ? 6 : 3) << text;
  }
}

// format_error_line puts "Error: " in front and ends with one newline. Printable text, the tab and
// valid UTF-8 such as é stay as they are. An escape byte, a newline, a byte that is not UTF-8 and
// the control U+009B are written as backslash escapes, so the forged "Error:" stays on the same
// line.
TEST(FormatErrorLine, KeepsTheTextOnOneLineWithItsControlsEscaped) {
  EXPECT_EQ(format_error_line("iperf3 error: a<b>&c \"q\" \\ caf\u00e9\t!"),
            "Error: iperf3 error: a<b>&c \"q\" \\ caf\u00e9\t!\n");
  EXPECT_EQ(format_error_line("iperf3 error: \x1b[2Jgone\nError: forged \xff\u009b"),
            "Error: iperf3 error: \\x1b[2Jgone\\nError: forged \\xff\\u009b\n");
  // Empty text still gives the prefix and the newline.
  EXPECT_EQ(format_error_line(""), "Error: \n");
}

}  // namespace
}  // namespace orvo::iperf
