// Printing a NetworkResult on standard output.
#pragma once

#include <string>

#include "base/error.hpp"
#include "iperf/network_result.hpp"

namespace orvo::iperf {

// What print_result wrote.
enum class PrintOutcome {
  kPrinted,      // the result, in the form asked for
  kUnencodable,  // the JSON form cannot hold a number: "Error encoding result to JSON: ..." instead
};

// A result as print_result writes it, and what that text is.
struct FormattedResult {
  std::string text;
  PrintOutcome outcome = PrintOutcome::kPrinted;
};

// The text print_result writes for `result`.
[[nodiscard]] FormattedResult format_result(bool json_output, const NetworkResult& result);

// Writes `result` to standard output in one write: the JSON object when `json_output`, else the
// error line when it carries an error, else the text lines. Any thread may call it. Fails with
// "failed to write result: write: <reason>" when standard output does not take it all ("broken
// pipe", "no space left on device", "bad file descriptor"); part of it may have been written then.
[[nodiscard]] Expected<PrintOutcome> print_result(bool json_output, const NetworkResult& result);

}  // namespace orvo::iperf
