// Printing a NetworkResult on standard output, serving signals while it waits.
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

// What print_result did: wrote the text (`outcome` says which), or ended its wait for standard
// output on `signal`, taken from the signal descriptor.
struct PrintedResult {
  PrintOutcome outcome = PrintOutcome::kPrinted;
  int signal = 0;
};

// Writes `result` to standard output: the JSON object when `json_output`, else the error line
// when it carries an error, else the text lines. While standard output takes nothing, the signals
// of `signal_fd` (a descriptor of sys::open_signal_fd(), -1: none) are served, and the first one
// ends the wait (sys::write_serving_signals). Fails with "failed to write result: write:
// <reason>" when standard output does not take it all ("broken pipe", "no space left on device",
// "bad file descriptor"); part of it may have been written then.
[[nodiscard]] Expected<PrintedResult> print_result(bool json_output, const NetworkResult& result,
                                                   int signal_fd);

}  // namespace orvo::iperf
