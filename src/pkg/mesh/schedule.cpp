// The rounds of a mesh.
#include "pkg/mesh/schedule.hpp"

namespace orvo::mesh {

// Each ordered pair of distinct nodes appears exactly once: round r pairs client c with server (c
// + r) mod nodes. For example, with 3 nodes round 1 gives 0-1, 1-2 and 2-0. Fewer than two nodes
// give no steps.
std::vector<std::vector<Pair>> schedule_pairs(std::size_t nodes, Schedule schedule) {
  std::vector<std::vector<Pair>> steps;
  for (std::size_t round = 1; round < nodes; ++round) {
    std::vector<Pair> pairs;
    pairs.reserve(nodes);
    for (std::size_t client = 0; client < nodes; ++client) {
      pairs.push_back({.client = client, .server = (client + round) % nodes});
    }
    // With kRounds, a step holds a whole round, in which every node is client once and server
    // once.
    if (schedule == Schedule::kRounds) {
      steps.push_back(std::move(pairs));
    } else {
      // Any other schedule gives each pair a step of its own, in the same order.
      for (const Pair& pair : pairs) steps.push_back({pair});
    }
  }
  return steps;
}

}  // namespace orvo::mesh
