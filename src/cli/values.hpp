// Reading flag values: integer literals with base prefixes and digit separators, and booleans.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace orvo::cli {

// An integer literal: an optional "+" or "-", then "0x"/"0X" (base 16), "0o"/"0O" or a bare
// leading "0" (base 8), "0b"/"0B" (base 2), or plain decimal digits. A single underscore may
// stand between two digits or between a base prefix and a digit. Fails with
// `cannot read "<value>" as int: invalid syntax` or `...: value out of range` (value quoted).
[[nodiscard]] Expected<std::int64_t> parse_int(std::string_view text);

// As parse_int, without a sign; the type word in errors is "uint".
[[nodiscard]] Expected<std::uint64_t> parse_uint(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False". Anything
// else fails with `cannot read "<value>" as bool: invalid syntax`.
[[nodiscard]] Expected<bool> parse_bool(std::string_view text);

}  // namespace orvo::cli
