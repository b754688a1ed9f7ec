// Tests of the JSON number and string writer: exact forms, round trips and the escape table.
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::json {
namespace {

std::string number_text(double value) {
  std::string out;
  append_number(out, value);
  return out;
}

std::string string_text(std::string_view bytes) {
  std::string out;
  append_string(out, bytes);
  return out;
}

TEST(JsonNumber, WritesExactForms) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {5e9, "5000000000"},
      {1e20, "100000000000000000000"},
      // Shortest digits padded with zeros, not the double's exact integer value.
      {123456789012345678901.0, "123456789012345680000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1e21, "1e+21"},
      {2.5e22, "2.5e+22"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1e-7, "1e-7"},
      {5e-7, "5e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {75.0 / 128.0, "0.5859375"},
      {50.0 / 3.0, "16.666666666666668"},
      {1414213562.373095048801688724, "1414213562.373095"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(number_text(c.value), c.text);
  }
}

TEST(JsonNumber, RequireFiniteNamesWhatJsonCannotHold) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    std::string_view message;
  } refused[] = {
      {kInf, "json: unsupported value: +Inf"},
      {-kInf, "json: unsupported value: -Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    const orvo::Expected<void> finite = require_finite(c.value);
    ASSERT_FALSE(finite.has_value());
    EXPECT_EQ(finite.error().message(), c.message);
  }
  for (const double value : {0.0, -0.0, std::numeric_limits<double>::max(), 5e-324}) {
    EXPECT_TRUE(require_finite(value).has_value()) << value;
  }
}

TEST(JsonNumber, AppendsWithoutTouchingEarlierText) {
  std::string out = "[1,";
  append_number(out, 2.5);
  EXPECT_EQ(out, "[1,2.5");
}

// The significant digits of a written number: every digit, less leading and trailing zeros.
std::string significant_digits(std::string_view text) {
  std::string digits;
  for (const char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return {};
  const auto last = digits.find_last_not_of('0');
  return digits.substr(first, last - first + 1);
}

bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Integer part, optional fraction without trailing zeros, nothing else.
bool is_plain_layout(std::string_view text) {
  const auto point = text.find('.');
  const std::string_view integer = text.substr(0, point);
  if (!is_digits(integer) || (integer.size() > 1 && integer.front() == '0')) return false;
  if (point == std::string_view::npos) return true;
  const std::string_view fraction = text.substr(point + 1);
  return is_digits(fraction) && fraction.back() != '0';
}

// One leading digit 1-9, optional fraction without trailing zeros, "e", a sign, an exponent with
// no leading zeros.
bool is_exponent_layout(std::string_view text) {
  const auto e = text.find('e');
  if (e == std::string_view::npos || e + 2 >= text.size()) return false;
  const std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() < '1' || mantissa.front() > '9') return false;
  if (mantissa.size() > 1) {
    if (mantissa[1] != '.' || !is_digits(mantissa.substr(2)) || mantissa.back() == '0') {
      return false;
    }
  }
  const char sign = text[e + 1];
  const std::string_view exponent = text.substr(e + 2);
  return (sign == '+' || sign == '-') && is_digits(exponent) && exponent.front() != '0';
}

bool reads_back(const std::string& text, double value) {
  return std::strtod(text.c_str(), nullptr) == value;
}

// Whether some decimal of `count` significant digits reads back to `magnitude`. The nearest
// such decimal, as printf rounds it, and its two neighbours are the only candidates that can fall
// inside the rounding interval. Fewer digits never succeed where more fail, since padding a
// decimal with zeros keeps its value.
bool some_decimal_reads_back(double magnitude, int count) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*e", count - 1, magnitude);
  std::string mantissa;
  for (const char* p = text; *p != 'e'; ++p) {
    if (*p != '.') mantissa += *p;
  }
  const long long nearest = std::stoll(mantissa);
  const int exponent = std::atoi(std::strchr(text, 'e') + 1) - (count - 1);
  const auto decimal = [](long long digits, int exponent_of_last) {
    return std::to_string(digits) + "e" + std::to_string(exponent_of_last);
  };
  // Just below a power of ten the neighbour has one more nine, not one digit fewer.
  const long long power = std::stoll("1" + std::string(static_cast<std::size_t>(count - 1), '0'));
  const std::string below =
      nearest == power ? decimal(power * 10 - 1, exponent - 1) : decimal(nearest - 1, exponent);
  return reads_back(decimal(nearest, exponent), magnitude) || reads_back(below, magnitude) ||
         reads_back(decimal(nearest + 1, exponent), magnitude);
}

void check_number(double value) {
  const std::string text = number_text(value);
  SCOPED_TRACE(text);
  char exact[64];
  std::snprintf(exact, sizeof exact, "%a", value);
  SCOPED_TRACE(exact);

  ASSERT_TRUE(reads_back(text, value));
  const double magnitude = std::fabs(value);
  const std::string_view unsigned_text = std::string_view(text).substr(value < 0 ? 1 : 0);
  EXPECT_EQ(value < 0, text.front() == '-');
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    EXPECT_TRUE(is_plain_layout(unsigned_text));
  } else {
    EXPECT_TRUE(is_exponent_layout(unsigned_text));
  }

  const std::string digits = significant_digits(unsigned_text);
  const auto shortest = static_cast<int>(digits.size());
  ASSERT_LE(shortest, 17);
  if (shortest > 1) {
    EXPECT_FALSE(some_decimal_reads_back(magnitude, shortest - 1));
  }
  // When the nearest decimal of that length reads back, it is the one to write.
  char nearest[64];
  std::snprintf(nearest, sizeof nearest, "%.*e", shortest - 1, magnitude);
  if (reads_back(nearest, magnitude)) {
    EXPECT_EQ(digits, significant_digits(nearest));
  }
}

TEST(JsonNumber, ShortestRoundTripOverRandomBitPatterns) {
  std::mt19937_64 generator(20240611);
  int checked = 0;
  while (checked < 100000) {
    const double value = std::bit_cast<double>(generator());
    if (!std::isfinite(value) || value == 0) continue;
    check_number(value);
    if (::testing::Test::HasFailure()) return;
    ++checked;
  }
}

TEST(JsonNumber, ShortestRoundTripOverSubnormalsAndNotationBoundaries) {
  std::vector<double> values;
  std::mt19937_64 generator(7);
  for (int i = 0; i < 20000; ++i) {
    // Random subnormals: a zero exponent field and a random non-zero fraction.
    const std::uint64_t fraction = generator() & ((std::uint64_t{1} << 52) - 1);
    if (fraction != 0) values.push_back(std::bit_cast<double>(fraction));
  }
  values.push_back(std::numeric_limits<double>::denorm_min());
  values.push_back(std::nextafter(std::numeric_limits<double>::min(), 0.0));
  // Powers of ten from far below 1e-6 to far above 1e21, with a few neighbours each side.
  for (int exponent = -30; exponent <= 30; ++exponent) {
    double value = std::strtod(("1e" + std::to_string(exponent)).c_str(), nullptr);
    for (int step = 0; step < 4; ++step) value = std::nextafter(value, 0.0);
    for (int step = 0; step < 9; ++step) {
      values.push_back(value);
      value = std::nextafter(value, std::numeric_limits<double>::infinity());
    }
  }
  for (const double value : values) {
    check_number(value);
    check_number(-value);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(JsonString, EscapesByTheTable) {
  struct Case {
    std::string_view input;
    std::string_view output;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123 ~", R"("plain text 123 ~")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x00\x01\x0b\x1b\x1f"sv, R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Valid sequences at the edges of the ranges are copied, U+FFFD itself included.
      {"\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf4\x8f\xbf\xbf",
       "\"\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf4\x8f\xbf\xbf\""},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", R"("a\u2028z\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(string_text(c.input), c.output);
  }
}

TEST(JsonString, ReplacesEachByteThatBeginsNoValidSequence) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view output;
  };
  const Case cases[] = {
      {"lone continuation", "a\x80z", R"("a\ufffdz")"},
      {"never a lead", "\xc0\xc1\xf5\xff", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"overlong two bytes", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"truncated before ASCII", "\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"truncated at the end", "ok\xf0\x9f\x98", R"("ok\ufffd\ufffd\ufffd")"},
      {"lead before a valid sequence", "\xc3\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
      {"lead before an escape", "\xc3<", R"("\ufffd\u003c")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(string_text(c.input), c.output);
  }
}

// An independent decoder for comparison: it computes the code point and rejects it by value
// (overlong, surrogate, too large), where the writer checks byte ranges.
std::string reference_string_text(std::string_view bytes) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) {
      char escape[8];
      switch (lead) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (lead < 0x20 || lead == '<' || lead == '>' || lead == '&') {
            std::snprintf(escape, sizeof escape, "\\u%04x", lead);
            out += escape;
          } else {
            out += static_cast<char>(lead);
          }
      }
      ++at;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t smallest = 0;
    if ((lead & 0xE0U) == 0xC0U) {
      length = 2, code = lead & 0x1FU, smallest = 0x80;
    } else if ((lead & 0xF0U) == 0xE0U) {
      length = 3, code = lead & 0x0FU, smallest = 0x800;
    } else if ((lead & 0xF8U) == 0xF0U) {
      length = 4, code = lead & 0x07U, smallest = 0x10000;
    }
    bool valid = length != 0 && at + length <= bytes.size();
    for (std::size_t i = 1; valid && i < length; ++i) {
      const auto next = static_cast<unsigned char>(bytes[at + i]);
      valid = (next & 0xC0U) == 0x80U;
      code = (code << 6) | (next & 0x3FU);
    }
    valid = valid && code >= smallest && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (!valid) {
      out += "\\ufffd";
      ++at;
    } else if (code == 0x2028 || code == 0x2029) {
      out += code == 0x2028 ? "\\u2028" : "\\u2029";
      at += length;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out + "\"";
}

TEST(JsonString, AgreesWithReferenceDecoderOverLeadAndSecondBytes) {
  // Every lead byte with every second byte, since the ranges that decide validity all turn on
  // those two; the later bytes only need to be continuations or not.
  // ASCII, the two ends of the continuation range, and a lead byte that begins a new sequence.
  const unsigned char tails[] = {0x41, 0x80, 0xBF, 0xC3};
  int mismatches = 0;
  for (unsigned lead = 0; lead < 256; ++lead) {
    for (unsigned second = 0; second < 256; ++second) {
      for (const unsigned char third : tails) {
        for (const unsigned char fourth : tails) {
          const char bytes[] = {static_cast<char>(lead), static_cast<char>(second),
                                static_cast<char>(third), static_cast<char>(fourth), 'z'};
          for (const std::size_t size : {std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
            const std::string_view input(bytes, size);
            if (string_text(input) != reference_string_text(input) && ++mismatches <= 5) {
              ADD_FAILURE() << "lead " << lead << " second " << second << " third "
                            << unsigned{third} << " fourth " << unsigned{fourth} << " size "
                            << size;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(JsonString, AppendsAfterExistingText) {
  std::string out = "key:";
  append_string(out, "v");
  EXPECT_EQ(out, "key:\"v\"");
}

}  // namespace
}  // namespace orvo::json
