// A result, formatted whole, then written at once.
#include "iperf/result_output.hpp"

#include <unistd.h>

#include <string>
#include <utility>

#include "iperf/result_format.hpp"
#include "iperf/result_json.hpp"
#include "sys/fd.hpp"

namespace orvo::iperf {
FormattedResult format_result(bool json_output, const NetworkResult& result) {
  if (json_output) {
    Expected<std::string> json = format_json(result);
    if (!json) return {format_json_failure_line(json.error()), PrintOutcome::kUnencodable};
    return {std::move(*json)};
  }
  if (!result.error_text.empty()) return {format_error_line(result.error_text)};
  return {format_text(result)};
}

Expected<PrintOutcome> print_result(bool json_output, const NetworkResult& result) {
  const FormattedResult output = format_result(json_output, result);
  if (Expected<void> written = sys::write_all(STDOUT_FILENO, output.text); !written) {
    return std::unexpected(Error::wrap("failed to write result", std::move(written.error())));
  }
  return output.outcome;
}

}  // namespace orvo::iperf
