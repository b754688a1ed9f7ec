// Escaping for the quoted form and for outside text in a line; one table of escapes serves all.
#include "text/quote.hpp"

#include "text/utf8.hpp"

namespace orvo::text {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void append_hex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xFU]);
  }
}

// Appends the escape of a character that is not shown as itself.
void append_escape(std::string& out, char32_t rune) {
  switch (rune) {
    case U'\a':
      out.append("\\a");
      return;
    case U'\b':
      out.append("\\b");
      return;
    case U'\f':
      out.append("\\f");
      return;
    case U'\n':
      out.append("\\n");
      return;
    case U'\r':
      out.append("\\r");
      return;
    case U'\t':
      out.append("\\t");
      return;
    case U'\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (rune < U' ' || rune == 0x7F) {
    out.append("\\x");
    append_hex(out, rune, 2);
  } else if (rune < 0x10000) {
    out.append("\\u");
    append_hex(out, rune, 4);
  } else {
    out.append("\\U");
    append_hex(out, rune, 8);
  }
}

// A byte that is not part of valid UTF-8.
void append_invalid_byte(std::string& out, char byte) {
  out.append("\\x");
  append_hex(out, static_cast<unsigned char>(byte), 2);
}

// Appends `rune` as it appears between `delimiter`s.
void append_quoted_rune(std::string& out, char32_t rune, char delimiter) {
  if (rune == static_cast<char32_t>(delimiter) || rune == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
  } else if (is_printable(rune)) {
    append_utf8(out, rune);
  } else {
    append_escape(out, rune);
  }
}

// What a terminal acts on: the C0 and C1 control characters and DEL. TAB only moves the cursor
// along the line, as a space would.
[[nodiscard]] bool is_terminal_control(char32_t rune) noexcept {
  return (rune < U' ' && rune != U'\t') || (rune >= 0x7F && rune <= 0x9F);
}

[[nodiscard]] bool is_scalar_value(char32_t rune) noexcept {
  return rune <= 0x10FFFF && (rune < 0xD800 || rune > 0xDFFF);
}

}  // namespace

std::string quote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out.push_back('"');
  while (!bytes.empty()) {
    const Decoded decoded = decode_utf8(bytes);
    if (decoded.valid) {
      append_quoted_rune(out, decoded.rune, '"');
    } else {
      append_invalid_byte(out, bytes[0]);
    }
    bytes.remove_prefix(decoded.size);
  }
  out.push_back('"');
  return out;
}

std::string quote_rune(char32_t rune) {
  std::string out;
  out.push_back('\'');
  append_quoted_rune(out, is_scalar_value(rune) ? rune : char32_t{0xFFFD}, '\'');
  out.push_back('\'');
  return out;
}

std::string escape_controls(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded decoded = decode_utf8(bytes);
    if (!decoded.valid) {
      append_invalid_byte(out, bytes[0]);
    } else if (is_terminal_control(decoded.rune)) {
      append_escape(out, decoded.rune);
    } else {
      out.append(bytes.substr(0, decoded.size));
    }
    bytes.remove_prefix(decoded.size);
  }
  return out;
}

}  // namespace orvo::text
