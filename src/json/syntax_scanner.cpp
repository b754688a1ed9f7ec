// The JSON grammar, one byte at a time, with the place of every refusal named.
#include "json/syntax_scanner.hpp"

#include <utility>

#include "text/quote.hpp"

namespace orvo::json {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

SyntaxScanner::SyntaxScanner(std::vector<Container> containers, Step step)
    : containers_(std::move(containers)), step_(step) {}

// A failed scanner returns its stored error at once and reads nothing more. Otherwise bytes are
// taken until the first refusal, so bytes after it are never looked at. An empty `bytes` gives
// nullopt.
std::optional<std::string> SyntaxScanner::scan(std::string_view bytes) {
  if (error_) return error_;
  for (char c : bytes) {
    if (!step(static_cast<unsigned char>(c))) return error_;
  }
  return std::nullopt;
}

// A number has no closing byte, so a top level that stopped inside one already counts as whole.
// For example, "12" stops in kDigits and counts. "1." stops in kDot, and "-" stops in kNegative,
// and neither counts.
bool SyntaxScanner::at_top_level_end() const {
  if (error_ || !containers_.empty()) return false;
  switch (step_) {
    case Step::kEndTop:
    case Step::kZero:
    case Step::kDigits:
    case Step::kFraction:
    case Step::kExponentDigits:
      return true;
    default:
      return false;
  }
}

// Returns false so that each caller can end with `return refuse(...)`. Because scan stops on the
// first false, error_ holds the first refusal only.
bool SyntaxScanner::refuse(unsigned char c, std::string_view place) {
  // A byte is shown as the character of the same number, as JSON tools do.
  std::string message = "invalid character ";
  message += text::quote_rune(c);
  message += ' ';
  message += place;
  error_ = std::move(message);
  return false;
}

bool SyntaxScanner::push(Container container) {
  // The check comes before the push, so a container that would be the 1001st open one is refused.
  if (containers_.size() >= kMaxDepth) {
    error_ = "exceeded max depth";
    return false;
  }
  containers_.push_back(container);
  return true;
}

SyntaxScanner::Step SyntaxScanner::after_value() const {
  return containers_.empty() ? Step::kEndTop : Step::kEndValue;
}

// Requires containers_ to be non-empty. The callers run only in steps that exist inside a
// container.
void SyntaxScanner::close_container() {
  containers_.pop_back();
  step_ = after_value();
}

// A value has just ended with the byte before `c`; `c` is looked at as what follows a value.
bool SyntaxScanner::end_value(unsigned char c) {
  // The byte after a number both ends it and is the next token. For "[12," the ',' arrives in
  // kDigits, goes to end_value, and is read again in kEndValue, which makes the step kBeginValue.
  step_ = after_value();
  return step(c);
}

bool SyntaxScanner::step(unsigned char c) {
  switch (step_) {
    // ']' is accepted only straight after '['. A ',' leads to kBeginValue, which refuses ']', so
    // "[1,]" fails.
    case Step::kBeginValueOrEmpty:
      if (is_space(c)) return true;
      if (c == ']') {
        close_container();
        return true;
      }
      [[fallthrough]];
    case Step::kBeginValue:
      if (is_space(c)) return true;
      switch (c) {
        case '{':
          step_ = Step::kBeginKeyOrEmpty;
          // step_ is set before the push. If the push fails, error_ is set and the step no longer
          // matters.
          return push(Container::kObjectKey);
        case '[':
          step_ = Step::kBeginValueOrEmpty;
          return push(Container::kArrayValue);
        case '"':
          step_ = Step::kInString;
          return true;
        case '-':
          step_ = Step::kNegative;
          return true;
        case '0':
          step_ = Step::kZero;
          return true;
        case 't':
          literal_ = "true";
          break;
        case 'f':
          literal_ = "false";
          break;
        case 'n':
          literal_ = "null";
          break;
        default:
          if (c >= '1' && c <= '9') {
            step_ = Step::kDigits;
            return true;
          }
          return refuse(c, "looking for beginning of value");
      }
      // t, f and n reach here with their first letter already matched, which is why literal_pos_
      // starts at 1.
      step_ = Step::kLiteral;
      literal_pos_ = 1;
      return true;

    case Step::kBeginKeyOrEmpty:
      if (is_space(c)) return true;
      if (c == '}') {
        close_container();
        return true;
      }
      [[fallthrough]];
    case Step::kBeginKey:
      if (is_space(c)) return true;
      if (c == '"') {
        step_ = Step::kInString;
        return true;
      }
      return refuse(c, "looking for beginning of object key string");

    case Step::kEndValue: {
      if (is_space(c)) return true;
      // top is a reference, so the container changes its role in place. After ':' it becomes
      // kObjectValue, and after ',' it becomes kObjectKey again.
      Container& top = containers_.back();
      switch (top) {
        case Container::kObjectKey:
          if (c == ':') {
            top = Container::kObjectValue;
            step_ = Step::kBeginValue;
            return true;
          }
          return refuse(c, "after object key");
        case Container::kObjectValue:
          if (c == ',') {
            top = Container::kObjectKey;
            step_ = Step::kBeginKey;
            return true;
          }
          if (c == '}') {
            close_container();
            return true;
          }
          return refuse(c, "after object key:value pair");
        case Container::kArrayValue:
          if (c == ',') {
            step_ = Step::kBeginValue;
            return true;
          }
          if (c == ']') {
            close_container();
            return true;
          }
          return refuse(c, "after array element");
      }
      // Reached only for a Container value outside the three named ones.
      return true;
    }

    case Step::kEndTop:
      if (is_space(c)) return true;
      return refuse(c, "after top-level value");

    case Step::kInString:
      // A key and a string value both end here. In an object awaiting a key, kEndValue then
      // demands ':' because the top is still kObjectKey.
      if (c == '"') {
        step_ = after_value();
        return true;
      }
      if (c == '\\') {
        step_ = Step::kInStringEscape;
        return true;
      }
      // Only bytes below 0x20 are refused. 0x7F and bytes of 0x80 and above pass without any UTF-8
      // check.
      if (c < 0x20) return refuse(c, "in string literal");
      return true;

    case Step::kInStringEscape:
      switch (c) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          step_ = Step::kInString;
          return true;
        case 'u':
          step_ = Step::kInStringEscapeU;
          hex_digits_ = 0;
          return true;
        default:
          return refuse(c, "in string escape code");
      }

    case Step::kInStringEscapeU:
      if (!is_hex(c)) return refuse(c, "in \\u hexadecimal character escape");
      if (++hex_digits_ == 4) step_ = Step::kInString;
      return true;

    case Step::kNegative:
      if (c == '0') {
        step_ = Step::kZero;
        return true;
      }
      if (c >= '1' && c <= '9') {
        step_ = Step::kDigits;
        return true;
      }
      return refuse(c, "in numeric literal");

    case Step::kDigits:
      if (is_digit(c)) return true;
      [[fallthrough]];
    // A leading zero takes no more digits. For "01", the '1' goes through end_value and is refused
    // "after top-level value".
    case Step::kZero:
      if (c == '.') {
        step_ = Step::kDot;
        return true;
      }
      if (c == 'e' || c == 'E') {
        step_ = Step::kExponent;
        return true;
      }
      return end_value(c);

    case Step::kDot:
      if (is_digit(c)) {
        step_ = Step::kFraction;
        return true;
      }
      return refuse(c, "after decimal point in numeric literal");

    case Step::kFraction:
      if (is_digit(c)) return true;
      if (c == 'e' || c == 'E') {
        step_ = Step::kExponent;
        return true;
      }
      return end_value(c);

    // The sign is optional but a digit is required. "1e+" followed by '}' is refused in
    // kExponentSign.
    case Step::kExponent:
      if (c == '+' || c == '-') {
        step_ = Step::kExponentSign;
        return true;
      }
      [[fallthrough]];
    case Step::kExponentSign:
      if (is_digit(c)) {
        step_ = Step::kExponentDigits;
        return true;
      }
      return refuse(c, "in exponent of numeric literal");

    case Step::kExponentDigits:
      if (is_digit(c)) return true;
      return end_value(c);

    case Step::kLiteral: {
      // literal_pos_ stays below literal_.size(), because reaching the size leaves kLiteral.
      const auto expected = static_cast<unsigned char>(literal_[literal_pos_]);
      if (c != expected) {
        std::string place = "in literal ";
        place += literal_;
        place += " (expecting ";
        place += text::quote_rune(expected);
        place += ')';
        return refuse(c, place);
      }
      // For "null" the letters at positions 1 to 3 match, literal_pos_ reaches 4, which equals the
      // size, and the value ends.
      if (++literal_pos_ == literal_.size()) {
        step_ = after_value();
      }
      return true;
    }
  }
  // Reached only for a Step value outside the enumerators.
  return true;
}

}  // namespace orvo::json
