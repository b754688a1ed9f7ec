// A byte-at-a-time JSON grammar scanner whose only job is to say where and why input is not JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::json {

// JSON's white space: space, tab, line feed and carriage return, nothing else.
[[nodiscard]] constexpr bool is_space(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The deepest nesting the readers accept; deeper input is refused with "exceeded max depth".
// Boost.JSON's parser descends on the call stack, about 60 bytes a level: 1,000 levels fit well
// inside the smallest stack a node may give a thread (256 KiB), and iperf3 nests five.
inline constexpr std::size_t kMaxDepth = 1000;

// Walks JSON text one byte at a time and reports the first byte that the grammar does not allow, in
// the words users of JSON tools know ("invalid character 'x' looking for beginning of value").
//
// The fast reader (Boost.JSON) finds errors but cannot describe them; this scanner is started from
// a state the reader vouches for and run over the few bytes since, so its cost is paid only on
// error or for lines too long to wait for.
class SyntaxScanner {
 public:
  // What the scanner expects next.
  enum class Step : std::uint8_t {
    kBeginValue,         // a value: at the top, after ':' or after ',' in an array
    kBeginValueOrEmpty,  // after '['
    kBeginKeyOrEmpty,    // after '{'
    kBeginKey,           // after ',' in an object
    kEndValue,           // after a value (or after a key, when the innermost object awaits ':')
    kEndTop,             // after the top-level value: only white space may follow
    kInString,
    kInStringEscape,
    kInStringEscapeU,  // after "\u"; hex_digits_ counts the digits seen
    kNegative,         // after '-'
    kZero,             // after a leading '0'
    kDigits,           // in the integer part after a non-zero first digit
    kDot,              // after the decimal point
    kFraction,         // in the fraction digits
    kExponent,         // after 'e' or 'E'
    kExponentSign,     // after the exponent's sign
    kExponentDigits,
    kLiteral,  // inside true, false or null; literal_ and literal_pos_ say where
  };

  // Where the innermost container is.
  enum class Container : std::uint8_t { kObjectKey, kObjectValue, kArrayValue };

  // A scanner at the start of a top-level value.
  SyntaxScanner() = default;

  // A scanner between tokens, in `containers` (outermost first) and expecting `step`, which must be
  // one of the between-token steps (kBeginValue ... kEndTop).
  SyntaxScanner(std::vector<Container> containers, Step step);

  // Scans `bytes`. Returns the error message for the first byte the grammar refuses, or nullopt
  // when all of them are acceptable. After an error the scanner stays failed.
  [[nodiscard]] std::optional<std::string> scan(std::string_view bytes);

  // True when the input so far forms one whole top-level value (trailing white space allowed).
  [[nodiscard]] bool at_top_level_end() const;

  // True once the top-level value has ended and the byte that ends it has been read: its closing
  // bracket, quote or letter, or for a number the byte after it.
  [[nodiscard]] bool after_top_level_value() const { return !error_ && step_ == Step::kEndTop; }

 private:
  // Handles one byte; returns false (with error_ set) when the byte is refused.
  bool step(unsigned char c);
  bool end_value(unsigned char c);
  // What is expected once a value has ended: the end of the input at the top, else what follows
  // a value in its container.
  [[nodiscard]] Step after_value() const;
  // The innermost container has just been closed by its bracket, which ends a value.
  void close_container();
  bool push(Container container);
  bool refuse(unsigned char c, std::string_view place);

  std::vector<Container> containers_;
  Step step_ = Step::kBeginValue;
  std::uint8_t hex_digits_ = 0;
  std::string_view literal_;      // "true", "false" or "null" while in kLiteral
  std::uint8_t literal_pos_ = 0;  // index of the next expected letter of literal_
  std::optional<std::string> error_;
};

}  // namespace orvo::json
