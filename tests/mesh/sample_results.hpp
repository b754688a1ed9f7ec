// Mesh results the tests of the printed forms share: built by hand, as a run would fill them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "mesh/mesh_json.hpp"
#include "mesh/mesh_result.hpp"
#include "mesh/mesh_text.hpp"
#include "mesh/verdict.hpp"

namespace orvo::mesh::testing {

// A measured pair: the client saw `bps` arrive; the server's side saw round trips averaging
// `rtt_us` microseconds.
inline PairOutcome measured(std::size_t client, std::size_t server, double bps, double rtt_us) {
  return {.client = client,
          .server = server,
          .result = {.min_bps = bps * 0.9, .max_bps = bps * 1.1, .avg_bps = bps, .stdev_bps = 1e6},
          .server_result = {.min_bps = bps * 0.8,
                            .max_bps = bps * 1.2,
                            .avg_bps = bps,
                            .stdev_bps = 2e6,
                            .min_ms = rtt_us - 10,
                            .max_ms = rtt_us + 10,
                            .avg_ms = rtt_us,
                            .jitter_ms = 1.5}};
}

inline PairOutcome failed(std::size_t client, std::size_t server, std::string error) {
  return {.client = client, .server = server, .error = std::move(error)};
}

inline std::vector<MeshNode> numbered_nodes(std::size_t count) {
  std::vector<MeshNode> nodes;
  for (std::size_t i = 1; i <= count; ++i) {
    nodes.push_back(
        {.name = "node" + std::to_string(i), .address = "198.18.0." + std::to_string(i)});
  }
  return nodes;
}

// Three nodes in two rounds of Slurm job 4242; node2 could not reach node1's server.
inline MeshResult three_nodes_one_failure() {
  return {.duration = 5,
          .schedule = Schedule::kRounds,
          .nodes = numbered_nodes(3),
          .pairs = {measured(0, 1, 13.92e9, 41.5), measured(1, 2, 14.013e9, 38.25),
                    measured(2, 0, 9.4e8, 1207.75), measured(0, 2, 13.875e9, 40),
                    failed(1, 0, "iperf3 error: unable to connect to server: Connection refused"),
                    measured(2, 1, 13.9e9, 39.125)},
          .rounds = 2,
          .elapsed_s = 11.04,
          .version = "0.1.0",
          .job_id = "4242",
          .started_at = "2026-12-17T15:04:05Z"};
}

// The forms as a run without verdict flags writes them: judged by the default settings.
inline std::string text_of(const MeshResult& result) {
  return format_mesh_text(result, judge_mesh(result, {}));
}

inline Expected<std::string> json_of(const MeshResult& result) {
  return format_mesh_json(result, judge_mesh(result, {}));
}

}  // namespace orvo::mesh::testing
