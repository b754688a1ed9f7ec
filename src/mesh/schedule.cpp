// The rounds of a mesh.
#include "mesh/schedule.hpp"

namespace orvo::mesh {

std::vector<std::vector<Pair>> schedule_pairs(std::size_t nodes, Schedule schedule) {
  std::vector<std::vector<Pair>> rounds;
  for (std::size_t shift = 1; shift < nodes; ++shift) {
    std::vector<Pair> pairs;
    pairs.reserve(nodes);
    for (std::size_t client = 0; client < nodes; ++client) {
      pairs.push_back({.client = client, .server = (client + shift) % nodes});
    }
    if (schedule == Schedule::kRounds) {
      rounds.push_back(std::move(pairs));
    } else {
      for (const Pair& pair : pairs) rounds.push_back({pair});
    }
  }
  return rounds;
}

}  // namespace orvo::mesh
