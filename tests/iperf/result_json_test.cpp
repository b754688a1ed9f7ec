// Tests of the result's JSON object: the exact text written, and what is read back from it.
#include "iperf/result_json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <limits>
#include <string>
#include <string_view>

// Each case names only the fields it sets; the others, Error included, are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::iperf {
namespace {

// Both signs of infinity, and NaN, are the values the encoder refuses below.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The pretty form puts each member on its own line with two spaces of indent, ends with a newline
// after the brace, and keeps the eight numbers in one fixed order; an empty error_text leaves the
// error member out.
TEST(FormatJson, WritesWholeObject) {
  struct Case {
    std::string_view name;
    NetworkResult result;
    std::string_view json;
  };
  const Case cases[] = {
      {"statistics",
       {.min_bps = 1e9,
        .max_bps = 3e9,
        .avg_bps = 2e9,
        .stdev_bps = 1414213562.373095048801688724,
        .min_ms = 10,
        .max_ms = 20,
        .avg_ms = 50.0 / 3.0,
        .jitter_ms = 75.0 / 128.0},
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
       {.min_bps = 1e21,
        .max_bps = 2.5e22,
        .avg_bps = 1.75e22,
        .min_ms = 5e-7,
        .max_ms = 5e-7,
        .avg_ms = 5e-7},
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
       {.error_text = "iperf3 error: a<b>&c \"quoted\"\n"},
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
    const Expected<std::string> json = format_json(c.result);
    // On an encoding failure this assertion ends the whole test and prints why, so no later case
    // runs.
    ASSERT_TRUE(json.has_value()) << json.error().message();
    EXPECT_EQ(*json, c.json);
  }
}

// The one-line form holds the same members in the same order, with no white space around them.
TEST(FormatJsonLine, WritesTheSameMembersOnOneLine) {
  // Besides the exact text, each line is parsed back with boost::json and its avg_bps and
  // error_text compared, so every escape written is one the reader undoes.
  struct Case {
    std::string_view name;
    NetworkResult result;
    std::string_view json;
  };
  const Case cases[] = {
      {"statistics",
       {.min_bps = 1e9,
        .max_bps = 3e9,
        .avg_bps = 2e9,
        .stdev_bps = 1e21,
        .min_ms = 10,
        .max_ms = 20,
        .avg_ms = 50.0 / 3.0,
        .jitter_ms = 5e-7},
       R"({"min_bps":1000000000,"max_bps":3000000000,"avg_bps":2000000000,"stdev_bps":1e+21,)"
       R"("min_ms":10,"max_ms":20,"avg_ms":16.666666666666668,"jitter_ms":5e-7})"},
      {"error member last, its line break escaped",
       {.avg_bps = 9, .error_text = "iperf3 error: a<b>\nnext line\n"},
       R"({"min_bps":0,"max_bps":0,"avg_bps":9,"stdev_bps":0,"min_ms":0,"max_ms":0,"avg_ms":0,)"
       R"("jitter_ms":0,"error":"iperf3 error: a\u003cb\u003e\nnext line\n"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Expected<std::string> json = format_json_line(c.result);
    ASSERT_TRUE(json.has_value()) << json.error().message();
    EXPECT_EQ(*json, c.json);
    const Expected<NetworkResult> read = result_from_json(boost::json::parse(*json));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->avg_bps, c.result.avg_bps);
    EXPECT_EQ(read->error_text, c.result.error_text);
  }
  // The one-line form refuses a non-finite number with the same message that format_json gives.
  const Expected<std::string> infinite = format_json_line({.max_ms = -kInf});
  ASSERT_FALSE(infinite.has_value());
  EXPECT_EQ(infinite.error().message(), "json: unsupported value: -Inf");
}

// The message names the offending value, not its member. With several non-finite members, the
// first in member order is reported, so max_bps's NaN wins over stdev_bps's Inf. An infinite
// jitter_ms, the last number, still fails when error_text is set.
TEST(FormatJson, RejectsNonFiniteNumbers) {
  struct Case {
    std::string_view name;
    NetworkResult result;
    std::string_view message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"overflowed mean and deviation",
       {.min_bps = 1e308, .max_bps = 1e308, .avg_bps = kInf, .stdev_bps = kInf},
       "json: unsupported value: +Inf"},
      {"last number",
       {.jitter_ms = kInf, .error_text = "kept out"},
       "json: unsupported value: +Inf"},
      {"negative infinity", {.min_ms = -kInf}, "json: unsupported value: -Inf"},
      {"first in field order wins",
       {.max_bps = nan, .stdev_bps = kInf},
       "json: unsupported value: NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Expected<std::string> json = format_json(c.result);
    ASSERT_FALSE(json.has_value());
    EXPECT_EQ(json.error().message(), c.message);
  }
}

// Unlike the encoder's message, this one names the member before the value, again taking the first
// non-finite one in member order: max_bps at +Inf is reported ahead of avg_ms at NaN. 1e308 is
// finite and passes.
TEST(RequireFiniteResult, NamesTheFirstMemberThatIsNoNumber) {
  struct Case {
    NetworkResult result;
    std::string_view message;  // empty: every number finite
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {{.min_bps = 1e308, .max_bps = 2, .jitter_ms = 0.5}, ""},
      {{.max_bps = kInf, .avg_ms = nan}, "max_bps is +Inf"},
      {{.stdev_bps = nan}, "stdev_bps is NaN"},
      {{.jitter_ms = -kInf, .error_text = "still looked at"}, "jitter_ms is -Inf"},
  };
  for (const Case& c : cases) {
    // The message doubles as the trace label; the passing case's label is empty.
    SCOPED_TRACE(c.message);
    const Expected<void> finite = require_finite_result(c.result);
    if (c.message.empty()) {
      EXPECT_TRUE(finite) << finite.error().message();
    } else {
      ASSERT_FALSE(finite);
      EXPECT_EQ(finite.error().message(), c.message);
    }
  }
}

// Whatever format_json writes reads back to the same result, member for member: the two
// directions share one list of members.
TEST(ResultFromJson, ReadsBackWhatFormatJsonWrites) {
  // The second case holds values whose text form is easy to get wrong: exponent forms, the
  // smallest subnormal 5e-324, 1/3 needing all its digits, and a long fraction. The third carries
  // characters that are escaped on the way out.
  const NetworkResult cases[] = {
      {.min_bps = 1,
       .max_bps = 2,
       .avg_bps = 3,
       .stdev_bps = 4,
       .min_ms = 5,
       .max_ms = 6,
       .avg_ms = 7,
       .jitter_ms = 8},
      {.min_bps = 1e21,
       .max_bps = 2.5e22,
       .avg_bps = 1414213562.373095,
       .stdev_bps = 5e-324,
       .min_ms = -0.0,
       .max_ms = 1.0 / 3.0,
       .avg_ms = 5e-7,
       .jitter_ms = 0.5859375},
      {.avg_bps = 9, .error_text = "iperf3 error: a<b>&c \"quoted\"\n\xe2\x80\xa8"},
  };
  for (const NetworkResult& result : cases) {
    const Expected<std::string> json = format_json(result);
    ASSERT_TRUE(json.has_value()) << json.error().message();
    // The written JSON is attached to any failure, so a mismatch shows the text that was read.
    SCOPED_TRACE(*json);
    const Expected<NetworkResult> read = result_from_json(boost::json::parse(*json));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->min_bps, result.min_bps);
    EXPECT_EQ(read->max_bps, result.max_bps);
    EXPECT_EQ(read->avg_bps, result.avg_bps);
    EXPECT_EQ(read->stdev_bps, result.stdev_bps);
    EXPECT_EQ(read->min_ms, result.min_ms);
    EXPECT_EQ(read->max_ms, result.max_ms);
    EXPECT_EQ(read->avg_ms, result.avg_ms);
    EXPECT_EQ(read->jitter_ms, result.jitter_ms);
    EXPECT_EQ(read->error_text, result.error_text);
  }
}

// Members the reader does not know, here an array, are skipped, and JSON integers are taken as
// doubles. 18446744073709551615, which needs an unsigned 64-bit integer, compares equal to the
// double of that literal, and -8 keeps its sign. With no error member, error_text stays empty.
TEST(ResultFromJson, IgnoresMembersItDoesNotKnowAndTakesIntegers) {
  const Expected<NetworkResult> read = result_from_json(boost::json::parse(
      R"({"extra": [1], "min_bps": 1, "max_bps": 2, "avg_bps": 3, "stdev_bps": 4.5,)"
      R"( "min_ms": 5, "max_ms": 6, "avg_ms": 18446744073709551615, "jitter_ms": -8})"));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->stdev_bps, 4.5);
  EXPECT_EQ(read->avg_ms, 18446744073709551615.0);
  EXPECT_EQ(read->jitter_ms, -8);
  EXPECT_EQ(read->error_text, "");
}

}  // namespace
}  // namespace orvo::iperf
