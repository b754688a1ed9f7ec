// How one client test of the mesh ended, worked out from what the client wrote and how its
// process ended: its result, or why it failed.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "iperf/network_result.hpp"
#include "mesh/result_stream.hpp"
#include "mesh/step.hpp"

namespace orvo::mesh {

// A client's end: `result` (its own "error" included: the test failed after it ran) or `error`,
// never both.
struct ClientOutcome {
  std::optional<iperf::NetworkResult> result{};
  std::string error{};

  // Why its pair fails on the client's side: `error`, else the result's own error with its
  // control characters escaped; empty when the client measured.
  [[nodiscard]] std::string failure() const;
};

// The outcome of a client whose output `stream` has read (its first result is taken) and whose
// process ended as `end` says; `stopped_after`, when set, is the limit past which it was stopped.
// In this order: "the client did not end within N s"; "the client wrote what is not a result:
// <why>" (whatever came before it); the result, when it has an "error" of its own; "the client
// <how it ended>" after a result when the client failed, or more than a result or part of one
// followed it; the result. Without a result: "the client wrote no result" after a success, else
// how it ended.
[[nodiscard]] ClientOutcome client_outcome(ResultStream& stream, const StepEnd& end,
                                           std::optional<std::chrono::seconds> stopped_after);

// How a process ended, in words: its own last line of standard error when it left one, else its
// status ("ended with exit status 1", "ended with signal: killed"), or why it could not be waited
// for.
[[nodiscard]] std::string ending_of(const StepEnd& end);

}  // namespace orvo::mesh
