// The printed forms of a NetworkResult: indented JSON, aligned text lines and the error line.
// Pure functions; the write belongs to print_result (result_output.hpp).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pkg/benchmarks/network_result.hpp"

namespace orvo::benchmarks {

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

}  // namespace orvo::benchmarks
