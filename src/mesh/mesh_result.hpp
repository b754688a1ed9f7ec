// What a mesh run measured: the nodes, every ordered pair's outcome, and how the run went.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "iperf/network_result.hpp"

namespace orvo::mesh {

// A node of the allocation: its Slurm name and the address its server is reached at.
struct MeshNode {
  std::string name;
  std::string address;
  // Where the address came from: "NodeAddr" (Slurm's), or "interface ib0" (the node's own on it).
  std::string address_from = "NodeAddr";
  // Why the node had no server, in its own program's words ("iperf3 not found on PATH"); its
  // pairs' errors refer to it rather than repeat it (no_server_error). Empty when it had one.
  std::string error{};
};

// The error of a pair whose server's node had no server: "no server on node4", the node's own
// cause in MeshNode::error. The forms count such pairs rather than list them, so the run must
// write exactly this.
[[nodiscard]] inline std::string no_server_error(std::string_view node_name) {
  return "no server on " + std::string(node_name);
}

enum class Schedule { kRounds, kSerial };

// One ordered pair: the client on node `client` measured what came from the server on node
// `server` (indices into MeshResult::nodes). Data flows from the server's node to the client's.
// Either `error` is empty and both results hold statistics (the client's: the bandwidth that
// arrived; the server's: the sender's round trips), or `error` says why the pair has no figures:
// it failed, or, with `not_measured`, the run ended before its test did (not_measured()).
struct PairOutcome {
  std::size_t client = 0;
  std::size_t server = 0;
  iperf::NetworkResult result{};
  iperf::NetworkResult server_result{};
  std::string error{};
  bool not_measured = false;
  std::size_t tries = 1;  // the tests run for it, retries included; 0 when none could be run

  // Whether the pair has no figures: it failed, or it was not measured.
  [[nodiscard]] bool failed() const noexcept { return !error.empty(); }
};

// A pair of the plan that the run did not measure, and why: its error is "not measured: <reason>"
// ("not measured: interrupted").
[[nodiscard]] inline PairOutcome not_measured(std::size_t client, std::size_t server,
                                              std::string_view reason) {
  return {.client = client,
          .server = server,
          .error = "not measured: " + std::string(reason),
          .not_measured = true};
}

struct MeshResult {
  std::uint64_t duration = 0;
  Schedule schedule = Schedule::kRounds;
  std::vector<MeshNode> nodes{};
  // In the order they were measured; when the run was interrupted, every other pair of its plan
  // follows, not measured.
  std::vector<PairOutcome> pairs{};
  std::size_t rounds = 0;
  double elapsed_s = 0;
  // The rounds measured when only some of the N-1 were chosen (their numbers r of schedule_pairs,
  // ascending) and the seed that chose them; empty and none when every round was measured. The
  // pairs of the other rounds are not in `pairs`.
  std::vector<std::size_t> sampled_rounds{};
  std::optional<std::uint64_t> seed{};
  std::string version{};     // orvo-mesh's
  std::string job_id{};      // the Slurm job's; empty when there is none
  std::string started_at{};  // when the run started, in UTC, ISO 8601: "2026-12-17T15:04:05Z"
};

}  // namespace orvo::mesh
