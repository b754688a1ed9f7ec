// Tests of the integer and boolean literals that flag values are read as.
#include "cli/values.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace orvo::cli {
namespace {

// One row of a table: the text given to the reader, the value it must yield, or nullopt when it
// must refuse, and for a refusal the reason that ends the error message.
template <class T>
struct LiteralCase {
  std::string text;
  std::optional<T> value;  // nullopt: refused
  std::string reason;      // for refusals: "invalid syntax" or "value out of range"
};

// Reads each row's text with read and compares the result. An accepted row must yield its value. A
// refused row must give the whole message built from text, type and reason: "08" with parse_int
// and type "int" must give cannot read "08" as int: invalid syntax.
template <class T, class Reader>
void check(const std::vector<LiteralCase<T>>& cases, Reader read, const std::string& type) {
  for (const LiteralCase<T>& c : cases) {
    // The text is quoted in the trace so that rows such as "" and "1 " can be told apart when one
    // fails.
    SCOPED_TRACE("\"" + c.text + "\"");
    const Expected<T> read_value = read(c.text);
    if (c.value) {
      // ASSERT stops the test before *read_value is dereferenced without a value. The streamed
      // message is evaluated only when the assertion fails, and shows why the read was refused.
      ASSERT_TRUE(read_value.has_value()) << read_value.error().message();
      EXPECT_EQ(*read_value, *c.value);
    } else {
      // Likewise, error() below is read only once the refusal is confirmed.
      ASSERT_FALSE(read_value.has_value());
      EXPECT_EQ(read_value.error().message(),
                "cannot read \"" + c.text + "\" as " + type + ": " + c.reason);
    }
  }
}

constexpr auto kSyntax = "invalid syntax";
constexpr auto kRange = "value out of range";
// kIntMax and kIntMin are the exact edges: 9223372036854775807 and -9223372036854775808 are
// accepted, and one past either is refused as out of range.
constexpr std::int64_t kIntMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kIntMin = std::numeric_limits<std::int64_t>::min();

// The prefixes 0x, 0o and 0b in either case, and a bare leading 0, select bases 16, 8 and 2. The
// sign comes before the prefix, so "-0x10" is -16. "0xFfF" is 15*256 + 15*16 + 15 = 4095, and
// "0b1001011000" is 512 + 64 + 16 + 8 = 600. "0_10" is still octal 8. The minimum is accepted
// although its magnitude is one above kIntMax.
TEST(ParseInt, ReadsPrefixesSignsAndSeparators) {
  check<std::int64_t>(
      {
          {"600", 600, ""},
          {"+600", 600, ""},
          {"-600", -600, ""},
          {"0", 0, ""},
          {"-0", 0, ""},
          {"0x258", 600, ""},
          {"0X258", 600, ""},
          {"0xFfF", 4095, ""},
          {"010", 8, ""},
          {"0o10", 8, ""},
          {"0O10", 8, ""},
          {"0b1001011000", 600, ""},
          {"0B11", 3, ""},
          {"-0x10", -16, ""},
          {"6_00", 600, ""},
          {"1_000_000", 1000000, ""},
          {"0x_258", 600, ""},
          {"0_10", 8, ""},
          {"-6_00", -600, ""},
          {"9223372036854775807", kIntMax, ""},
          {"-9223372036854775808", kIntMin, ""},
          {"0x7fffffffffffffff", kIntMax, ""},
          {"-0x8000000000000000", kIntMin, ""},
      },
      parse_int, "int");
}

// Spaces are not trimmed and there is no exponent form. "08" is refused as syntax because a
// leading 0 makes the text octal. "0x10000000000000000" is 2^64, so it is a range refusal, not a
// syntax one.
TEST(ParseInt, RefusesOtherTextAndValuesBeyond64Bits) {
  check<std::int64_t>(
      {
          {"", std::nullopt, kSyntax},
          {"-", std::nullopt, kSyntax},
          {"+", std::nullopt, kSyntax},
          {"--1", std::nullopt, kSyntax},
          {"+-1", std::nullopt, kSyntax},
          {" 1", std::nullopt, kSyntax},
          {"1 ", std::nullopt, kSyntax},
          {"08", std::nullopt, kSyntax},
          {"0x", std::nullopt, kSyntax},
          {"0b", std::nullopt, kSyntax},
          {"0b2", std::nullopt, kSyntax},
          {"0xg", std::nullopt, kSyntax},
          {"1e3", std::nullopt, kSyntax},
          {"12abc", std::nullopt, kSyntax},
          {"abc", std::nullopt, kSyntax},
          // Underscores only between digits, or between a prefix and a digit.
          {"_600", std::nullopt, kSyntax},
          {"600_", std::nullopt, kSyntax},
          {"6__00", std::nullopt, kSyntax},
          {"0_", std::nullopt, kSyntax},
          {"0x_", std::nullopt, kSyntax},
          {"0x__1", std::nullopt, kSyntax},
          {"-_1", std::nullopt, kSyntax},
          {"9223372036854775808", std::nullopt, kRange},
          {"-9223372036854775809", std::nullopt, kRange},
          {"18446744073709551616", std::nullopt, kRange},
          {"0x10000000000000000", std::nullopt, kRange},
          // Overflow is found at the digit that causes it, before a later bad character.
          {"99999999999999999999x", std::nullopt, kRange},
      },
      parse_int, "int");
}

// parse_uint refuses any sign, even "-0", as syntax. "01777777777777777777777" is octal 1 followed
// by twenty-one 7s, which is 1 + 63 = 64 one bits, so it equals kMax. "02000000000000000000000" is
// 2^64 and is refused as out of range.
TEST(ParseUint, TakesTheFull64BitsAndNoSign) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  check<std::uint64_t>(
      {
          {"5", 5, ""},
          {"0", 0, ""},
          {"0x1_0", 16, ""},
          {"18446744073709551615", kMax, ""},
          {"0xffffffffffffffff", kMax, ""},
          {"01777777777777777777777", kMax, ""},
          {"-1", std::nullopt, kSyntax},
          {"+1", std::nullopt, kSyntax},
          {"-0", std::nullopt, kSyntax},
          {"1_", std::nullopt, kSyntax},
          {"18446744073709551616", std::nullopt, kRange},
          {"02000000000000000000000", std::nullopt, kRange},
      },
      parse_uint, "uint");
}

// Each word is accepted in lower case, in upper case, or with only its first letter upper case,
// along with the single letters and digits. "tRUE", "yes", "2", empty text and a trailing space
// are refused as syntax.
TEST(ParseBool, TakesTheTwelveSpellingsOnly) {
  check<bool>(
      {
          {"1", true, ""},
          {"t", true, ""},
          {"T", true, ""},
          {"TRUE", true, ""},
          {"true", true, ""},
          {"True", true, ""},
          {"0", false, ""},
          {"f", false, ""},
          {"F", false, ""},
          {"FALSE", false, ""},
          {"false", false, ""},
          {"False", false, ""},
          {"", std::nullopt, kSyntax},
          {"yes", std::nullopt, kSyntax},
          {"tRUE", std::nullopt, kSyntax},
          {"2", std::nullopt, kSyntax},
          {"true ", std::nullopt, kSyntax},
      },
      parse_bool, "bool");
}

}  // namespace
}  // namespace orvo::cli
