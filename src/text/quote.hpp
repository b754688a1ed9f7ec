// The quoted form of words and letters shown inside messages: printable text unchanged, the rest
// escaped, so that a message shows exactly which bytes the user gave; and the unquoted form of
// outside text written into a line, with only what a terminal would act on escaped.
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

// `bytes` as it may go into a line read on a terminal: C0 controls other than TAB, DEL, C1
// controls (U+0080 to U+009F) and every byte that is not part of valid UTF-8 are written as quote()
// writes them (\n, \x1b, \u009b, \xff); everything else is copied unchanged, backslashes, quotes
// and characters beyond ASCII included. The result holds no byte that a terminal takes as a
// command and no line break.
[[nodiscard]] std::string escape_controls(std::string_view bytes);

}  // namespace orvo::text
