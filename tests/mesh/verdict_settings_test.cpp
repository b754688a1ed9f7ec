// Tests of the verdict's flags read from their text: the rates, fractions and percentages taken,
// and the one-line refusals of the rest.
#include "mesh/verdict_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvo::mesh {
namespace {

// Each SI suffix scales by a power of 1000, k and K alike: "800M" gives 800 * 1e6 = 8e8 bit/s.
// Text without a suffix is already in bit/s, exponent form included, so "0.5" is half a bit per
// second.
TEST(ParseMinBandwidth, TakesDecimalSiRates) {
  struct Case {
    std::string_view text;
    double bps;
  };
  for (const Case& c :
       {Case{"9.5G", 9.5e9}, Case{"800M", 800e6}, Case{"100k", 100e3}, Case{"100K", 100e3},
        Case{"2T", 2e12}, Case{"1000000", 1e6}, Case{"1e9", 1e9}, Case{"0.5", 0.5}}) {
    SCOPED_TRACE(c.text);
    const Expected<double> bps = parse_min_bandwidth(c.text);
    ASSERT_TRUE(bps) << bps.error().message();
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so a figure computed as mantissa
    // times suffix need not equal the literal bit for bit.
    EXPECT_DOUBLE_EQ(*bps, c.bps);
  }
}

// The refusals cover zero, any sign, a space, a lower-case g, a unit after the suffix, a doubled
// suffix, inf and nan, hex, and overflow. "1e400" overflows on its own, and "1e308T" does once
// 1e308 is scaled by 1e12.
TEST(ParseMinBandwidth, RefusesWhatIsNoPositiveRate) {
  for (const std::string_view text :
       {"", "G", "0", "0G", "-1G", "+1G", "9.5 G", "9.5g", "9.5Gbit", "1GG", "inf", "nan", "1e400",
        "0x10", " 1G", "abc", "1e308T"}) {
    SCOPED_TRACE(text);
    const Expected<double> bps = parse_min_bandwidth(text);
    // The streamed value is built only when the assertion fails, that is when bps holds a value,
    // so the dereference is reached only then.
    ASSERT_FALSE(bps) << *bps;
    EXPECT_EQ(
        bps.error().message(),
        "--min-bandwidth must be a rate in bit/s above 0, such as 9.5G, 800M or 100k, not \"" +
            std::string(text) + "\"");
  }
}

TEST(ReadVerdictSettings, ReadsEachFlagAndRefusesItsOutOfBounds) {
  // An empty min-bandwidth leaves the floor unset rather than being refused. The other two flags
  // have no such empty form, as the last case below shows.
  const Expected<VerdictSettings> defaults = read_verdict_settings("", "0.5", "20");
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_FALSE(defaults->min_bandwidth_bps);
  EXPECT_EQ(defaults->relative, 0.5);
  EXPECT_EQ(defaults->max_drop_percent, 20);

  // --max-drop takes one trailing percent sign; two are refused below.
  const Expected<VerdictSettings> given = read_verdict_settings("9.5G", "1", "12.5%");
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_EQ(given->min_bandwidth_bps, 9.5e9);
  EXPECT_EQ(given->relative, 1);
  EXPECT_EQ(given->max_drop_percent, 12.5);

  // The cases walk each bound: --relative lies in (0, 1] with 1 included, and --max-drop in (0,
  // 100) with both ends excluded.
  struct Case {
    std::string_view min_bandwidth, relative, max_drop, error;
  };
  for (const Case& c : {
           Case{"x", "0.5", "20",
                "--min-bandwidth must be a rate in bit/s above 0, such as 9.5G, 800M or 100k, not "
                "\"x\""},
           Case{"", "0", "20", "--relative must be a number above 0 and at most 1, not \"0\""},
           Case{"", "1.01", "20",
                "--relative must be a number above 0 and at most 1, not \"1.01\""},
           Case{"", "-0.5", "20",
                "--relative must be a number above 0 and at most 1, not \"-0.5\""},
           Case{"", "half", "20",
                "--relative must be a number above 0 and at most 1, not \"half\""},
           Case{"", "0.5", "0", "--max-drop must be a percentage above 0 and below 100, not \"0\""},
           Case{"", "0.5", "100",
                "--max-drop must be a percentage above 0 and below 100, not \"100\""},
           Case{"", "0.5", "20%%",
                "--max-drop must be a percentage above 0 and below 100, not \"20%%\""},
           Case{"", "0.5", "", "--max-drop must be a percentage above 0 and below 100, not \"\""},
       }) {
    SCOPED_TRACE(c.error);
    const Expected<VerdictSettings> refused =
        read_verdict_settings(c.min_bandwidth, c.relative, c.max_drop);
    // One bad flag refuses the whole settings, and the message is that flag's alone.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

}  // namespace
}  // namespace orvo::mesh
