// UTF-8 decoding by the well-formedness table of Unicode, and properties looked up in utf8proc.
#include "text/utf8.hpp"

#include <utf8proc.h>

#include <cassert>
#include <cstdint>

namespace orvo::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// A continuation byte has the form 10xxxxxx: the 0xC0 mask keeps the top two bits, so 0xA9 gives
// 0x80 and passes, while 0xE2 gives 0xC0 and does not.
[[nodiscard]] bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0U) == 0x80U; }

// The range of the second byte depends on the first: the narrow ranges after E0, ED, F0 and F4
// are what rule out overlong forms, surrogates and code points above U+10FFFF.
struct Lead {
  std::size_t size;
  unsigned char second_low;
  unsigned char second_high;
};

// Continuation bytes 0x80 to 0xBF, 0xC0 and 0xC1 (which could only start overlong two-byte forms)
// and 0xF5 and above get size 0, which decode_utf8 takes as invalid; ASCII is handled before this
// is called.
[[nodiscard]] Lead lead_of(unsigned char byte) noexcept {
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

Decoded decode_utf8(std::string_view bytes) noexcept {
  assert(!bytes.empty());
  const auto first = static_cast<unsigned char>(bytes[0]);
  if (first < 0x80) return {first, 1, true};
  const Decoded invalid{kReplacement, 1, false};
  const Lead lead = lead_of(first);
  // The length check comes before any later byte is read, so a truncated sequence at the end is
  // refused as a single byte and never read past the end.
  if (lead.size == 0 || bytes.size() < lead.size) return invalid;
  const auto second = static_cast<unsigned char>(bytes[1]);
  if (second < lead.second_low || second > lead.second_high) return invalid;
  // The lead byte keeps 5, 4 or 3 payload bits for sequences of 2, 3 or 4 bytes.
  char32_t rune = first & (0x7FU >> lead.size);
  rune = (rune << 6) | (second & 0x3FU);
  // Only the second byte has a narrowed range; the rest need only be continuations. E2 82 AC
  // traces as 0x2, then 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
  for (std::size_t i = 2; i < lead.size; ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if (!is_continuation(next)) return invalid;
    rune = (rune << 6) | (next & 0x3FU);
  }
  return {rune, lead.size, true};
}

void append_utf8(std::string& out, char32_t rune) {
  assert(rune <= 0x10FFFF && (rune < 0xD800 || rune > 0xDFFF));
  utf8proc_uint8_t buffer[4];
  // utf8proc_encode_char writes 1 to 4 bytes and returns their count, so a 4-byte buffer holds any
  // scalar value.
  const utf8proc_ssize_t size = utf8proc_encode_char(static_cast<utf8proc_int32_t>(rune), buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
}

bool is_printable(char32_t rune) noexcept {
  // The space is category Zs, outside the Lu to So range below, so it is let through by name.
  if (rune == U' ') return true;
  if (rune > 0x10FFFF) return false;
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(rune));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

std::string to_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded decoded = decode_utf8(bytes);
    if (!decoded.valid) {
      // An invalid byte is copied as it is, so the output keeps every byte that the input had.
      out.push_back(bytes[0]);
    } else if (decoded.rune < 0x80) {
      const char c = bytes[0];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      append_utf8(out, static_cast<char32_t>(
                           utf8proc_tolower(static_cast<utf8proc_int32_t>(decoded.rune))));
    }
    bytes.remove_prefix(decoded.size);
  }
  return out;
}

char32_t fold_case(char32_t rune) noexcept {
  if (rune < 0x80) return rune >= U'A' && rune <= U'Z' ? rune + (U'a' - U'A') : rune;
  const auto code = static_cast<utf8proc_int32_t>(rune);
  // Upper then lower brings variant letters together: U+017F goes to S and then to s, the same as
  // s itself.
  return static_cast<char32_t>(utf8proc_tolower(utf8proc_toupper(code)));
}

}  // namespace orvo::text
