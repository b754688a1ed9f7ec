// The printed forms of a NetworkResult: indented JSON, aligned text lines and the error line, and
// the scaling and rounding of its numbers that other forms share.
// Pure functions; the write belongs to print_result (result_output.hpp).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "iperf/network_result.hpp"

namespace orvo::iperf {

// The whole JSON object, members in field order, two-space indent, final newline included, so that
// it can go out in one write. Numbers are unscaled; "error" is present only when Error is not
// empty. Fails, producing no text, with "json: unsupported value: +Inf" (or -Inf, NaN) on the
// first number that JSON cannot hold.
[[nodiscard]] orvo::Expected<std::string> format_json(const NetworkResult& result);

// The text form, every line ending in "\n": bandwidth scaled to Gbps when avg_bps > 1e9, else to
// Mbps, round-trip values unscaled. The latency lines are left out when avg_ms, min_ms and max_ms
// are all zero.
[[nodiscard]] std::string format_text(const NetworkResult& result);

// "Error: <error_text>\n", the text with its control characters escaped (text::escape_controls):
// it comes from iperf3 and must neither end the line nor command the terminal.
[[nodiscard]] std::string format_error_line(std::string_view error_text);

// "Error encoding result to JSON: <message of the format_json error>\n".
[[nodiscard]] std::string format_json_failure_line(const orvo::Error& error);

// The unit a bandwidth is printed in: Gbps when `bps` > 1e9, else Mbps.
struct BandwidthUnit {
  double divisor;  // bits per second in one unit
  std::string_view name;
};
[[nodiscard]] BandwidthUnit bandwidth_unit(double bps);

// `value` as "%.2f" writes it, the exact binary value rounded with ties to even (0.125 -> "0.12");
// infinities and NaN as "+Inf", "-Inf" and "NaN".
[[nodiscard]] std::string two_decimals(double value);

}  // namespace orvo::iperf
