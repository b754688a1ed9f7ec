// Tests of the quoted form and of the UTF-8 helpers under it.
#include "text/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/utf8.hpp"

namespace orvo::text {
namespace {

struct QuoteCase {
  std::string input;
  std::string expected;
};

TEST(Quote, EscapesExactlyWhatIsNotPrintable) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"netwrk", R"("netwrk")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // Letters, marks, symbols and punctuation beyond ASCII stay as they are.
      {"caf\u00e9 \u00b5s \u20ac \u00bf \u65e5\u672c e\u0301 \U0001F600",
       "\"caf\u00e9 \u00b5s \u20ac \u00bf \u65e5\u672c e\u0301 \U0001F600\""},
      // C1 controls, the no-break space, other spaces and format characters are not printable.
      {"\u0080\u009f", R"("\u0080\u009f")"},
      {"\u00a0\u00ad\u2028\u200b\ufeff\u3000", R"("\u00a0\u00ad\u2028\u200b\ufeff\u3000")"},
      // Private use and unassigned code points, below and above U+FFFF.
      {"\ue000\U000F0000\U000E0080", R"("\ue000\U000f0000\U000e0080")"},
      // A well-formed U+FFFD is a printable symbol, unlike an invalid byte.
      {"\ufffd", "\"\ufffd\""},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(quote(c.input), c.expected);
  }
}

TEST(Quote, WritesEachInvalidByteAndResumesAtTheNext) {
  const std::vector<QuoteCase> cases = {
      {"\xff", R"("\xff")"},
      {"a\x80z", R"("a\x80z")"},
      // Truncated sequences: every byte on its own, and the ASCII after them survives.
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xe2\x82x", R"("\xe2\x82x")"},
      {"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},
      // Overlong forms, an encoded surrogate and a code point above U+10FFFF.
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // A lead byte followed by a valid character: the character is kept whole.
      {"\xc3\u00e9", "\"\\xc3\u00e9\""},
      // Upper-case hexadecimal never appears.
      {"\xab\xcd", R"("\xab\xcd")"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(quote(c.input), c.expected);
  }
}

struct RuneCase {
  char32_t rune;
  std::string expected;
};

TEST(QuoteRune, SingleQuotesTakeTheBackslashInstead) {
  const std::vector<RuneCase> cases = {
      {U'x', "'x'"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U'\\', R"('\\')"},
      {U'\n', R"('\n')"},
      {U'\0', R"('\x00')"},
      {0x7F, R"('\x7f')"},
      {U'\u00e9', "'\u00e9'"},
      {0xA0, R"('\u00a0')"},
      {0x10FFFF, R"('\U0010ffff')"},
      // Not scalar values: shown as the replacement character.
      {0xD800, "'\ufffd'"},
      {0x110000, "'\ufffd'"},
  };
  for (const RuneCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(quote_rune(c.rune), c.expected);
  }
}

TEST(QuoteRune, ShowsAByteAsTheCodePointOfTheSameNumber) {
  // How a reader of raw bytes names an offending byte: 0xE9 is é, 0x85 a C1 control.
  EXPECT_EQ(quote_rune(static_cast<unsigned char>('\xe9')), "'\u00e9'");
  EXPECT_EQ(quote_rune(static_cast<unsigned char>('\x85')), R"('\u0085')");
  EXPECT_EQ(quote_rune(static_cast<unsigned char>('}')), "'}'");
}

TEST(DecodeUtf8, TakesWholeSequencesAndSingleInvalidBytes) {
  struct Case {
    std::string bytes;
    char32_t rune;
    std::size_t size;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"A", U'A', 1, true},
      {"\u00e9", 0xE9, 2, true},
      {"\u0800", 0x800, 3, true},
      {"\ud7ff", 0xD7FF, 3, true},
      {"\U00010000", 0x10000, 4, true},
      {"\U0010FFFF", 0x10FFFF, 4, true},
      {"\xc1\xbf", 0xFFFD, 1, false},
      {"\xe0\x9f\xbf", 0xFFFD, 1, false},
      {"\xed\xbf\xbf", 0xFFFD, 1, false},
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},
      {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xe1\x80\x41", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.bytes));
    const Decoded decoded = decode_utf8(c.bytes);
    EXPECT_EQ(decoded.rune, c.rune);
    EXPECT_EQ(decoded.size, c.size);
    EXPECT_EQ(decoded.valid, c.valid);
  }
}

TEST(ToLower, LowersEveryCharacterAndKeepsInvalidBytes) {
  EXPECT_EQ(to_lower("NETWORK"), "network");
  EXPECT_EQ(to_lower("NetWork-42_X"), "network-42_x");
  EXPECT_EQ(to_lower("\u00c9T\u00c9"), "\u00e9t\u00e9");
  // The Kelvin sign lowers to an ASCII k, which makes the text shorter.
  EXPECT_EQ(to_lower("networ\u212a"), "network");
  EXPECT_EQ(to_lower("A\xffZ"), "a\xffz");
}

}  // namespace
}  // namespace orvo::text
