// The quoted form of words and letters shown inside messages: printable text unchanged, the rest
// escaped, so that a message shows exactly which bytes the user gave.
#pragma once

#include <string>
#include <string_view>

namespace orvo::text {

// `bytes` between double quotes. A double quote and a backslash take a backslash; BEL, BS, FF,
// LF, CR, TAB and VT are written \a \b \f \n \r \t \v; other control characters (below U+0020
// and U+007F) and every byte that is not part of valid UTF-8 are written \xNN; other characters
// that are not printable (see is_printable) are written \uNNNN, or \UNNNNNNNN above U+FFFF; all
// hexadecimal digits are lower case. Printable characters are copied unchanged.
[[nodiscard]] std::string quote(std::string_view bytes);

// One letter between single quotes, escaped as by quote() except that a single quote takes the
// backslash and a double quote does not. A value that is not a Unicode scalar value (a
// surrogate, or above U+10FFFF) is shown as U+FFFD. A byte shown as a letter, as in
// quote_rune(static_cast<unsigned char>(byte)), reads as the code point of the same number.
[[nodiscard]] std::string quote_rune(char32_t rune);

}  // namespace orvo::text
