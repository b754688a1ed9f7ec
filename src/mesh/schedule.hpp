// Which pairs are measured together: N-1 rounds in which every node sends once and receives once,
// or one pair at a time; all of the rounds, or some of them chosen at random.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

// The same for the rounds numbered `chosen` only (each from 1 to N-1), in that order: kRounds
// gives those rounds, kSerial their pairs one at a time.
[[nodiscard]] std::vector<std::vector<Pair>> schedule_pairs(std::size_t nodes, Schedule schedule,
                                                            std::span<const std::size_t> chosen);

// `count` distinct rounds of the N-1 of `nodes` nodes (numbers from 1 to N-1), ascending, chosen
// at random by `seed`: the same seed gives the same rounds on every platform. The draw is a
// partial Fisher-Yates shuffle of 1 ... N-1 whose position i swaps with i + (x mod (N-1-i)), x
// the next output of std::mt19937_64 seeded with `seed` that is not below 2^64 mod (N-1-i) (so
// that every position is equally likely). Precondition: 1 <= count <= nodes - 1.
[[nodiscard]] std::vector<std::size_t> sample_rounds(std::size_t nodes, std::size_t count,
                                                     std::uint64_t seed);

}  // namespace orvo::mesh
