// Which pairs are measured together: N-1 rounds in which every node sends once and receives once,
// or one pair at a time.
#pragma once

#include <cstddef>
#include <vector>

#include "mesh/mesh_result.hpp"

namespace orvo::mesh {

// A directed pair: the client on node `client` receives from the server on node `server`.
struct Pair {
  std::size_t client = 0;
  std::size_t server = 0;

  friend bool operator==(const Pair&, const Pair&) = default;
};

// The rounds of a matrix of `nodes` nodes, each a list of pairs measured at the same time.
// kRounds: in round r (1 ... N-1) node i's client measures node (i + r) mod N's server, so that
// each node sends once and receives once a round. kSerial: the same pairs in the same order, one a
// round. Every ordered pair of distinct nodes appears exactly once; fewer than two nodes give no
// round.
[[nodiscard]] std::vector<std::vector<Pair>> schedule_pairs(std::size_t nodes, Schedule schedule);

}  // namespace orvo::mesh
