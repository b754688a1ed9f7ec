// A client test's outcome from its output and its end.
#include "mesh/client_outcome.hpp"

#include <utility>

#include "sys/exit_status.hpp"
#include "text/quote.hpp"

namespace orvo::mesh {

std::string ClientOutcome::failure() const {
  if (!error.empty()) return error;
  if (result && !result->error_text.empty()) return text::escape_controls(result->error_text);
  return {};
}

std::string ending_of(const StepEnd& end) {
  if (std::string reason = end.last_error_line(); !reason.empty()) return reason;
  if (!end.status) return end.status.error().message();
  return "ended with " + sys::to_string(*end.status);
}

ClientOutcome client_outcome(ResultStream& stream, const StepEnd& end,
                             std::optional<std::chrono::seconds> stopped_after) {
  if (stopped_after) {
    return {.error =
                "the client did not end within " + std::to_string(stopped_after->count()) + " s"};
  }
  if (stream.failure()) {
    // Whatever came before it: a result followed by what is none is no measurement either.
    return {.error = "the client wrote what is not a result: " + stream.failure()->message()};
  }
  // A status that could not be waited for counts as not succeeded.
  const bool succeeded = end.status && end.status->success();
  if (!stream.has_result()) {
    return {.error = succeeded ? "the client wrote no result" : ending_of(end)};
  }
  iperf::NetworkResult result = stream.take_result();
  // A result carrying its own error is returned as it is, even if the process failed or more
  // output followed, because the result says why the test failed.
  if (!result.error_text.empty()) return {.result = std::move(result)};
  // has_result() is checked again after take_result(), so here it means a second result arrived. A
  // stream not at a boundary means part of another result trailed. Either case turns a result that
  // would otherwise count into a failure.
  if (!succeeded || stream.has_result() || !stream.at_boundary()) {
    return {.error = "the client " + ending_of(end)};
  }
  return {.result = std::move(result)};
}

}  // namespace orvo::mesh
