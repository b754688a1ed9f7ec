// The printed forms of a NetworkResult beside its JSON (result_json.hpp): aligned text lines, the
// error lines, and the scaling and rounding of its numbers that other forms share.
// Pure functions; the write belongs to print_result (result_output.hpp).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "iperf/network_result.hpp"

namespace orvo::iperf {

// The text form, every line ending in "\n": bandwidth scaled to Gbps when avg_bps > 1e9, else to
// Mbps, round-trip values unscaled. The latency lines are left out when avg_ms, min_ms and max_ms
// are all zero.
[[nodiscard]] std::string format_text(const NetworkResult& result);

// "Error: <error_text>\n", the text with its control characters escaped (text::escape_controls):
// it comes from iperf3 and must neither end the line nor command the terminal.
[[nodiscard]] std::string format_error_line(std::string_view error_text);

// "Error encoding result to JSON: <message of the format_json error (result_json.hpp)>\n".
[[nodiscard]] std::string format_json_failure_line(const orvo::Error& error);

// The unit a bandwidth is printed in: Gbps when `bps` > 1e9, else Mbps.
struct BandwidthUnit {
  double divisor;  // bits per second in one unit
  std::string_view name;
};
[[nodiscard]] BandwidthUnit bandwidth_unit(double bps);

// `value` as "%.2f" writes it, the exact binary value rounded with ties to even (0.125 -> "0.12");
// infinities and NaN named as JSON's failure names them (json::non_finite_name): "+Inf", "-Inf"
// and "NaN".
[[nodiscard]] std::string two_decimals(double value);

}  // namespace orvo::iperf
