// Writing JSON numbers and strings in the exact textual form that our results promise.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvo::json {

// The one spelling of a number that JSON cannot hold: "NaN", "+Inf" or "-Inf", as require_finite
// names it and the results' text forms print it. Precondition: `value` is not finite.
[[nodiscard]] std::string_view non_finite_name(double value);

// Nothing when `value` is finite; else the failure every JSON form of ours gives for it:
// "json: unsupported value: +Inf" (or -Inf, NaN).
[[nodiscard]] orvo::Expected<void> require_finite(double value);

// Appends `value` as a JSON number. Precondition: `value` is finite (JSON has no infinity or NaN;
// callers check it with require_finite first).
//
// Zero (of either sign) is "0". Any other value gets the fewest significant digits that read back
// to the same double, the nearer of two equally short candidates. Values with
// 1e-6 <= |value| < 1e21 are written in plain notation ("5000000000", "0.000001", "2.5"); the rest
// in exponent notation with a signed exponent and no leading zeros ("1e+21", "1.5e-10").
void append_number(std::string& out, double value);

// Appends `bytes` as a quoted JSON string. Quote, backslash and the five control bytes with short
// forms use them (\" \\ \b \t \n \f \r); the other bytes below 0x20 and the characters < > & become
// \u00xx in lower-case hex; U+2028 and U+2029 become \u2028 and \u2029, so the text is safe inside
// HTML and JavaScript. Each byte that does not begin a valid UTF-8 sequence becomes \ufffd, and
// decoding resumes at the next byte. Everything else, 0x7F and valid non-ASCII included, is copied.
void append_string(std::string& out, std::string_view bytes);

}  // namespace orvo::json
