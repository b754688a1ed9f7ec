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

TEST(EscapeControls, EscapesWhatATerminalActsOnAndNothingElse) {
  const std::vector<QuoteCase> cases = {
      {"", ""},
      {"unable to connect to server: Connection refused",
       "unable to connect to server: Connection refused"},
      // Quotes, backslashes and tabs stay: the text is not between quotes, and a tab is a space.
      {"say \"hi\" \\ it's\ta", "say \"hi\" \\ it's\ta"},
      // Every C0 control but the tab, in the quoted form's spelling.
      {"\a\b\f\n\r\v", R"(\a\b\f\n\r\v)"},
      {std::string("\0\x01\x1b[2J\x1f\x7f", 8), R"(\x00\x01\x1b[2J\x1f\x7f)"},
      {"line one\nline two\r\n", R"(line one\nline two\r\n)"},
      // C1 controls written as UTF-8, CSI among them; the characters around them stay.
      {"\u0080\u009b2J\u009f\u00a0", "\\u0080\\u009b2J\\u009f\u00a0"},
      // Bytes that are not valid UTF-8, a lone 0x9b (an 8-bit CSI) among them.
      {"a\xff\xfe"
       "b",
       R"(a\xff\xfeb)"},
      {"\x9b"
       "31m",
       R"(\x9b31m)"},
      {"\xe2\x82"
       "x\xc0\xaf",
       R"(\xe2\x82x\xc0\xaf)"},
      // Printable text beyond ASCII and characters that quote() would escape but a terminal shows
      // or ignores stay byte for byte.
      {"caf\u00e9 \u65e5\u672c e\u0301 \U0001F600 \ufffd",
       "caf\u00e9 \u65e5\u672c e\u0301 \U0001F600 \ufffd"},
      {"\u00ad\u200b\u2028\ufeff\ue000", "\u00ad\u200b\u2028\ufeff\ue000"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(quote(c.input));
    EXPECT_EQ(escape_controls(c.input), c.expected);
  }
}

TEST(EscapeControls, LeavesNoControlByteWhateverTheInput) {
  // Every byte value, alone and after a lead byte that it may or may not continue.
  for (int first = 0; first < 256; ++first) {
    for (const std::string prefix : {"", "\xc2", "\xe2\x80"}) {
      const std::string input = prefix + std::string(1, static_cast<char>(first));
      const std::string escaped = escape_controls(input);
      SCOPED_TRACE(quote(input) + " -> " + quote(escaped));
      for (std::size_t i = 0; i < escaped.size();) {
        const Decoded decoded = decode_utf8(std::string_view(escaped).substr(i));
        ASSERT_TRUE(decoded.valid);
        EXPECT_FALSE((decoded.rune < 0x20 && decoded.rune != U'\t') ||
                     (decoded.rune >= 0x7F && decoded.rune <= 0x9F));
        i += decoded.size;
      }
    }
  }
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
