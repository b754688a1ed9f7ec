// Integer and boolean literals, checked digit by digit so that overflow is caught before it
// happens rather than detected afterwards.
#include "cli/values.hpp"

#include <array>
#include <limits>
#include <string>

#include "text/quote.hpp"

namespace orvo::cli {
namespace {

enum class Fault { kNone, kSyntax, kRange };

struct Magnitude {
  std::uint64_t value = 0;
  Fault fault = Fault::kNone;
};

[[nodiscard]] char lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] bool is_digit_of(char c, bool hex) noexcept {
  return (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f');
}

// Underscores are digit separators: each one must stand between digits, or between a base
// prefix and a digit. Checked apart from the digits so that the digit loop can skip them.
[[nodiscard]] bool underscores_are_separators(std::string_view text) noexcept {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  bool hex = false;
  char previous = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  if (text.size() >= 2 && text[0] == '0' &&
      (lower(text[1]) == 'b' || lower(text[1]) == 'o' || lower(text[1]) == 'x')) {
    i = 2;
    previous = '0';
    hex = lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    if (is_digit_of(text[i], hex)) {
      previous = '0';
    } else if (text[i] == '_') {
      if (previous != '0') return false;
      previous = '_';
    } else {
      if (previous == '_') return false;
      previous = '!';
    }
  }
  return previous != '_';
}

// The unsigned magnitude of an unsigned literal, its base taken from its prefix.
[[nodiscard]] Magnitude read_magnitude(std::string_view text) noexcept {
  if (text.empty()) return {0, Fault::kSyntax};
  const std::string_view whole = text;
  std::uint64_t base = 10;
  if (text[0] == '0') {
    const char marker = text.size() >= 3 ? lower(text[1]) : '\0';
    base = marker == 'b' ? 2 : marker == 'x' ? 16 : 8;
    text.remove_prefix(marker == 'b' || marker == 'o' || marker == 'x' ? 2 : 1);
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;  // the smallest n for which n * base overflows
  bool underscores = false;
  std::uint64_t value = 0;
  for (const char c : text) {
    std::uint64_t digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<std::uint64_t>(lower(c) - 'a') + 10;
    } else {
      return {0, Fault::kSyntax};
    }
    if (digit >= base) return {0, Fault::kSyntax};
    if (value >= cutoff) return {kMax, Fault::kRange};
    value *= base;
    if (value > kMax - digit) return {kMax, Fault::kRange};
    value += digit;
  }
  if (underscores && !underscores_are_separators(whole)) return {0, Fault::kSyntax};
  return {value, Fault::kNone};
}

[[nodiscard]] Error value_error(std::string_view text, std::string_view type_word, Fault fault) {
  std::string message = "cannot read ";
  message.append(text::quote(text)).append(" as ").append(type_word).append(": ");
  message.append(fault == Fault::kRange ? "value out of range" : "invalid syntax");
  return Error(std::move(message));
}

}  // namespace

Expected<std::int64_t> parse_int(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const Magnitude magnitude = read_magnitude(digits);
  if (magnitude.fault == Fault::kSyntax) {
    return std::unexpected(value_error(text, "int", Fault::kSyntax));
  }
  // |INT64_MIN| is one more than INT64_MAX, so the two signs have different limits.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (magnitude.fault == Fault::kRange || (!negative && magnitude.value >= kLimit) ||
      (negative && magnitude.value > kLimit)) {
    return std::unexpected(value_error(text, "int", Fault::kRange));
  }
  if (negative) {
    return magnitude.value == kLimit ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude.value);
  }
  return static_cast<std::int64_t>(magnitude.value);
}

Expected<std::uint64_t> parse_uint(std::string_view text) {
  const Magnitude magnitude = read_magnitude(text);
  if (magnitude.fault != Fault::kNone) {
    return std::unexpected(value_error(text, "uint", magnitude.fault));
  }
  return magnitude.value;
}

Expected<bool> parse_bool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (const std::string_view spelling : kTrue) {
    if (text == spelling) return true;
  }
  for (const std::string_view spelling : kFalse) {
    if (text == spelling) return false;
  }
  return std::unexpected(value_error(text, "bool", Fault::kSyntax));
}

}  // namespace orvo::cli
