// JSON numbers in shortest round-trip form and strings with an HTML-safe escape table.
#include "json/writer.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "text/utf8.hpp"

namespace orvo::json {
namespace {

// The shortest round-trip digits of a non-zero finite double, without sign or point, and the
// decimal exponent of the first digit: the value is d.ddd x 10^exponent.
struct DecimalDigits {
  std::array<char, 32> buffer{};
  std::size_t count = 0;
  int exponent = 0;

  // A view into this object's own buffer: valid while the object lives where it is.
  [[nodiscard]] std::string_view digits() const { return {buffer.data(), count}; }
};

DecimalDigits shortest_digits(double magnitude) {
  DecimalDigits result;
  // Scientific shortest, not fixed: fixed shortest would print every digit of a large integer
  // (exact value), while we want the shortest digits padded with zeros.
  std::array<char, 32> text{};
  const auto [text_end, error] = std::to_chars(text.data(), text.data() + text.size(), magnitude,
                                               std::chars_format::scientific);
  assert(error == std::errc{});
  const std::string_view scientific(text.data(), static_cast<std::size_t>(text_end - text.data()));

  const std::size_t e_pos = scientific.find('e');
  assert(e_pos != std::string_view::npos);
  for (const char c : scientific.substr(0, e_pos)) {
    if (c != '.') result.buffer[result.count++] = c;
  }

  // from_chars takes no leading '+', so the sign is read by hand.
  std::string_view exponent_text = scientific.substr(e_pos + 1);
  const bool negative = exponent_text.front() == '-';
  exponent_text.remove_prefix(1);
  int exponent = 0;
  [[maybe_unused]] const auto parsed =
      std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  assert(parsed.ec == std::errc{});
  result.exponent = negative ? -exponent : exponent;
  return result;
}

void append_plain(std::string& out, std::string_view digits, int exponent) {
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const auto integer_count = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integer_count) {
    out += digits;
    out.append(integer_count - digits.size(), '0');
    return;
  }
  out += digits.substr(0, integer_count);
  out += '.';
  out += digits.substr(integer_count);
}

void append_exponent(std::string& out, std::string_view digits, int exponent) {
  out += digits.front();
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  std::array<char, 8> text{};
  const auto [end, error] =
      std::to_chars(text.data(), text.data() + text.size(), exponent < 0 ? -exponent : exponent);
  assert(error == std::errc{});
  out.append(text.data(), end);
}

// What to do with each ASCII byte: 0 copies it, 'u' writes \u00xx, any other letter is the
// character after a backslash.
constexpr std::array<char, 128> kAsciiEscapes = [] {
  std::array<char, 128> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  // < > & would let the text close or open markup when a result is pasted into a web page.
  table['<'] = 'u';
  table['>'] = 'u';
  table['&'] = 'u';
  return table;
}();

void append_unicode_escape(std::string& out, std::uint32_t code) {
  constexpr std::string_view kHex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xFU];
}

}  // namespace

std::string_view non_finite_name(double value) {
  assert(!std::isfinite(value));
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "+Inf" : "-Inf";
}

orvo::Expected<void> require_finite(double value) {
  if (std::isfinite(value)) return {};
  return orvo::fail("json: unsupported value: " + std::string(non_finite_name(value)));
}

void append_number(std::string& out, double value) {
  assert(std::isfinite(value));
  if (value == 0) {
    out += '0';
    return;
  }
  const double magnitude = std::fabs(value);
  if (value < 0) out += '-';
  const DecimalDigits decimal = shortest_digits(magnitude);
  // The choice of notation follows the value itself, not its rounded digits.
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    append_plain(out, decimal.digits(), decimal.exponent);
  } else {
    append_exponent(out, decimal.digits(), decimal.exponent);
  }
}

void append_string(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size() + 2);
  out += '"';
  // Bytes that need no escape (valid multi-byte sequences included) are copied as one run.
  std::size_t run_start = 0;
  std::size_t at = 0;
  const auto flush_run = [&] { out.append(bytes.substr(run_start, at - run_start)); };
  while (at < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte < 0x80) {
      const char escape = kAsciiEscapes[byte];
      if (escape == 0) {
        ++at;
        continue;
      }
      flush_run();
      if (escape == 'u') {
        append_unicode_escape(out, byte);
      } else {
        out += '\\';
        out += escape;
      }
      run_start = ++at;
      continue;
    }
    const text::Decoded decoded = text::decode_utf8(bytes.substr(at));
    const std::size_t length = decoded.size;
    if (!decoded.valid) {
      flush_run();
      append_unicode_escape(out, 0xFFFD);
      run_start = ++at;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end a line in JavaScript though not in JSON.
    const bool line_separator = decoded.rune == 0x2028 || decoded.rune == 0x2029;
    if (line_separator) {
      flush_run();
      append_unicode_escape(out, decoded.rune);
      at += length;
      run_start = at;
      continue;
    }
    at += length;
  }
  flush_run();
  out += '"';
}

}  // namespace orvo::json
