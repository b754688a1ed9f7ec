// The printed forms of a NetworkResult: indented JSON, aligned text lines and the error line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "pkg/benchmarks/network_result.hpp"

namespace orvo::benchmarks {

// The whole JSON object, members in field order, two-space indent, final newline included, so that
// it can go out in one write. Numbers are unscaled; "error" is present only when Error is not
// empty. Fails, producing no text, with "json: unsupported value: +Inf" (or -Inf, NaN) on the
// first number that JSON cannot hold.
[[nodiscard]] orvo::Expected<std::string> format_json(const NetworkResult& result);

// The text form, one string per line, each ending in "\n" (each line is a separate write). First
// scales MinBps, AvgBps, MaxBps and StdevBps in `result` to Gbps when AvgBps > 1e9, else to Mbps,
// writing the scaled values back into `result`. The latency lines are left out when AvgMs, MinMs
// and MaxMs are all zero.
[[nodiscard]] std::vector<std::string> format_text(NetworkResult& result);

// "Error: <error_text>\n", the text unchanged.
[[nodiscard]] std::string format_error_line(std::string_view error_text);

// "Error encoding result to JSON: <message of the format_json error>\n".
[[nodiscard]] std::string format_json_failure_line(const orvo::Error& error);

}  // namespace orvo::benchmarks
