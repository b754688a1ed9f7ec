// A result, formatted whole, then written as standard output takes it.
#include "iperf/result_output.hpp"

#include <unistd.h>

#include <string>
#include <utility>

#include "iperf/result_format.hpp"
#include "iperf/result_json.hpp"
#include "sys/served_write.hpp"

namespace orvo::iperf {
// In JSON form error_text travels as the "error" member; only the text form replaces the lines
// with the error line. An unencodable result prints the failure line instead and is marked
// kUnencodable.
FormattedResult format_result(bool json_output, const NetworkResult& result) {
  if (json_output) {
    Expected<std::string> json = format_json(result);
    if (!json) return {format_json_failure_line(json.error()), PrintOutcome::kUnencodable};
    return {std::move(*json)};
  }
  if (!result.error_text.empty()) return {format_error_line(result.error_text)};
  return {format_text(result)};
}

Expected<PrintedResult> print_result(bool json_output, const NetworkResult& result, int signal_fd) {
  // The whole text is built before the write, so a failed write can leave only part of it on
  // standard output.
  const FormattedResult output = format_result(json_output, result);
  const Expected<sys::ServedWrite> written =
      sys::write_serving_signals(STDOUT_FILENO, output.text, "failed to write result", signal_fd);
  if (!written) return std::unexpected(written.error());
  return PrintedResult{.outcome = output.outcome, .signal = written->signal};
}

}  // namespace orvo::iperf
