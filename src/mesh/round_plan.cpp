// A round's run command and a pair's two ends joined.
#include "mesh/round_plan.hpp"

#include <algorithm>
#include <utility>

#include "iperf/result_json.hpp"
#include "text/quote.hpp"

namespace orvo::mesh {

agent::RunCommand run_command(std::uint64_t round, std::uint64_t duration,
                              std::vector<Pair> task_pairs, std::size_t tasks) {
  agent::RunCommand run{.round = round, .duration = duration};
  if (task_pairs.size() == tasks && tasks > 0) {
    const Pair& first = task_pairs.front();
    // The shift is taken from the first pair and then checked against all of them. For example,
    // with 4 tasks and a first pair of client 1 and server 3, the shift is (3 + 4 - 1) % 4 = 2.
    const std::size_t shift = (first.server + tasks - first.client % tasks) % tasks;
    std::vector<bool> seen(tasks);
    // Each client must be a task number not seen before. With as many pairs as tasks, every task
    // is a client exactly once.
    const bool whole_shift = std::ranges::all_of(task_pairs, [&](const Pair& pair) {
      if (pair.client >= tasks || seen[pair.client]) return false;
      seen[pair.client] = true;
      return pair.server == (pair.client + shift) % tasks;
    });
    // A shift of 0 would pair each task with itself, so such a list is sent pair by pair instead.
    if (whole_shift && shift != 0) {
      run.shift = shift;
      return run;
    }
  }
  run.pairs = std::move(task_pairs);
  return run;
}

std::string side_failure(const agent::TestEnd& end) {
  // The end's own error comes first, then a missing result, then the result's own error text with
  // its control characters escaped.
  if (!end.error.empty()) return end.error;
  if (!end.result) return "no result";
  if (!end.result->error_text.empty()) return text::escape_controls(end.result->error_text);
  return {};
}

std::expected<JoinedResults, std::string> join_sides(const agent::TestEnd& client,
                                                     const agent::TestEnd& server,
                                                     std::string_view server_name) {
  if (std::string failure = side_failure(client); !failure.empty()) {
    return std::unexpected(std::move(failure));
  }
  // The client's failures are checked before anything of the server's. A pair whose two ends both
  // failed is therefore reported by the client's error.
  if (const Expected<void> finite = iperf::require_finite_result(*client.result); !finite) {
    return std::unexpected("the client's result is not a measurement: " + finite.error().message());
  }
  const std::string server_text(server_name);
  if (std::string failure = side_failure(server); !failure.empty()) {
    return std::unexpected("the server on " + server_text + ": " + failure);
  }
  if (const Expected<void> finite = iperf::require_finite_result(*server.result); !finite) {
    return std::unexpected("the result of the server on " + server_text +
                           " is not a measurement: " + finite.error().message());
  }
  return JoinedResults{.result = *client.result, .server_result = *server.result};
}

}  // namespace orvo::mesh
