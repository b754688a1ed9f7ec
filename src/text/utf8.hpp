// UTF-8 decoding and the Unicode character properties that quoting and matching need.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo::text {

// One step of decoding: the character at the front of a byte string.
struct Decoded {
  char32_t rune = 0;     // the character; U+FFFD when `valid` is false
  std::size_t size = 0;  // bytes taken: 1 to 4, and always 1 when `valid` is false
  bool valid = false;    // false for a byte that does not begin a well-formed sequence
};

// Decodes the first character of `bytes`, which must not be empty. Overlong forms, surrogates,
// code points above U+10FFFF and truncated sequences are not well formed: each such byte
// decodes on its own as invalid, so decoding resumes at the very next byte.
[[nodiscard]] Decoded decode_utf8(std::string_view bytes) noexcept;

// Appends the UTF-8 encoding of `rune`, which must be a Unicode scalar value.
void append_utf8(std::string& out, char32_t rune);

// True when `rune` is shown as itself: a letter, mark, number, punctuation or symbol, or the
// ASCII space. Other spaces, controls, format characters, surrogates, private-use and
// unassigned code points are not printable.
[[nodiscard]] bool is_printable(char32_t rune) noexcept;

// The simple lower-case mapping applied to every well-formed character; bytes that are not
// valid UTF-8 are kept as they are.
[[nodiscard]] std::string to_lower(std::string_view bytes);

// The case-folded form of `rune`, for comparing text regardless of letter case: characters that
// differ only in case fold alike, including the long s (U+017F) with s and the Kelvin sign with k.
[[nodiscard]] char32_t fold_case(char32_t rune) noexcept;

}  // namespace orvo::text
