// What the run tells the agents of a round, and how a pair's two ends make its outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "iperf/network_result.hpp"
#include "mesh/agent_protocol.hpp"
#include "mesh/schedule.hpp"

namespace orvo::mesh {

// The run command of round `round` for `task_pairs` (clients and servers as task numbers) among
// `tasks` tasks. Every task measuring the task K further on, as the schedule's rounds do when
// Slurm numbers the tasks in the run's order of the nodes, is said as that shift: a few bytes,
// whatever the number of nodes. Anything else is said pair by pair.
[[nodiscard]] agent::RunCommand run_command(std::uint64_t round, std::uint64_t duration,
                                            std::vector<Pair> task_pairs, std::size_t tasks);

// The error of one end of a test that failed, its own words first; empty when it succeeded.
[[nodiscard]] std::string side_failure(const agent::TestEnd& end);

// A pair measured: the client's result (its bandwidth) and the server's (the sender's round trips).
struct JoinedResults {
  iperf::NetworkResult result;
  iperf::NetworkResult server_result;
};

// A pair's outcome from its client's and its server's end of the same test, or why it failed:
// the client's own error; "the client's result is not a measurement: max_bps is +Inf" (a figure
// too large for a double reads back as an infinity, and no form may show it as measured); "the
// server on <server_name>: <its error>"; "the result of the server on <server_name> is not a
// measurement: ...".
[[nodiscard]] std::expected<JoinedResults, std::string> join_sides(const agent::TestEnd& client,
                                                                   const agent::TestEnd& server,
                                                                   std::string_view server_name);

}  // namespace orvo::mesh
