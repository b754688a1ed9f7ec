// The rounds of a mesh, and a seeded choice of some of them.
#include "mesh/schedule.hpp"

#include <algorithm>
#include <cassert>
#include <numeric>
#include <random>
#include <utility>

namespace orvo::mesh {
namespace {

// A number from 0 to bound - 1, each equally likely. std::uniform_int_distribution is not
// specified exactly and differs between standard libraries; the generator is, so this draw gives
// the same number everywhere: outputs below 2^64 mod bound are drawn again, which leaves a range
// of outputs that is a whole multiple of bound.
std::uint64_t draw_below(std::mt19937_64& generator, std::uint64_t bound) {
  assert(bound > 0);
  const std::uint64_t rejected = (0 - bound) % bound;
  std::uint64_t value = generator();
  while (value < rejected) value = generator();
  return value % bound;
}

std::vector<Pair> round_pairs(std::size_t nodes, std::size_t shift) {
  std::vector<Pair> pairs;
  pairs.reserve(nodes);
  for (std::size_t client = 0; client < nodes; ++client) {
    pairs.push_back({.client = client, .server = (client + shift) % nodes});
  }
  return pairs;
}

}  // namespace

std::vector<std::vector<Pair>> schedule_pairs(std::size_t nodes, Schedule schedule) {
  std::vector<std::size_t> all(nodes < 2 ? 0 : nodes - 1);
  std::iota(all.begin(), all.end(), std::size_t{1});
  return schedule_pairs(nodes, schedule, all);
}

std::vector<std::vector<Pair>> schedule_pairs(std::size_t nodes, Schedule schedule,
                                              std::span<const std::size_t> chosen) {
  std::vector<std::vector<Pair>> rounds;
  for (const std::size_t shift : chosen) {
    assert(shift >= 1 && shift < nodes);
    std::vector<Pair> pairs = round_pairs(nodes, shift);
    if (schedule == Schedule::kRounds) {
      rounds.push_back(std::move(pairs));
    } else {
      for (const Pair& pair : pairs) rounds.push_back({pair});
    }
  }
  return rounds;
}

std::vector<std::size_t> sample_rounds(std::size_t nodes, std::size_t count, std::uint64_t seed) {
  assert(nodes >= 2 && count >= 1 && count <= nodes - 1);
  std::vector<std::size_t> rounds(nodes - 1);
  std::iota(rounds.begin(), rounds.end(), std::size_t{1});
  std::mt19937_64 generator(seed);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t offset = draw_below(generator, rounds.size() - i);
    std::swap(rounds[i], rounds[i + static_cast<std::size_t>(offset)]);
  }
  rounds.resize(count);
  std::ranges::sort(rounds);
  return rounds;
}

}  // namespace orvo::mesh
