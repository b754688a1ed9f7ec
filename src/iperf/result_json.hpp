// The result's JSON object, the contract between the programs: orvo-benchmark writes it (-j) and
// orvo-mesh reads it back. Its members are listed once, in result_json.cpp, for both directions.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>

#include "base/error.hpp"
#include "iperf/network_result.hpp"

namespace orvo::iperf {

// The whole JSON object, members in field order, two-space indent, final newline included, so that
// it can go out in one write. Numbers are unscaled; "error" is present only when error_text is not
// empty. Fails, producing no text, with "json: unsupported value: +Inf" (or -Inf, NaN) on the
// first number that JSON cannot hold.
[[nodiscard]] orvo::Expected<std::string> format_json(const NetworkResult& result);

// The same object on one line, with no white space and no line break
// ({"min_bps":1,...,"jitter_ms":0}), to be written inside another JSON text. Fails as format_json.
[[nodiscard]] orvo::Expected<std::string> format_json_line(const NetworkResult& result);

// The result that a JSON value of format_json's form holds: every number member, and "error" when
// it is there. Members it does not know are ignored. Fails with "not a result: not a JSON object",
// "not a result: no number \"min_bps\"" (the first number member missing or not a number) or
// "not a result: \"error\" is not a string".
[[nodiscard]] orvo::Expected<NetworkResult> result_from_json(const boost::json::value& value);

// Nothing when every number of `result` is finite; else fails with "<member> is <+Inf, -Inf or
// NaN>" ("max_bps is +Inf"), the first such number in member order named as JSON names it. A
// result read back from JSON may hold an infinity where a number was too large for a double.
[[nodiscard]] orvo::Expected<void> require_finite_result(const NetworkResult& result);

}  // namespace orvo::iperf
