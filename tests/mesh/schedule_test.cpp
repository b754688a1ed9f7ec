// The rounds of a mesh: every ordered pair once, each node sending and receiving once a round.
#include "mesh/schedule.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace orvo::mesh {
namespace {

TEST(Schedule, RoundsCoverEveryOrderedPairOnceWithEachNodeBusyOnceARound) {
  for (std::size_t nodes : {2U, 3U, 4U, 7U, 8U}) {
    SCOPED_TRACE(nodes);
    const std::vector<std::vector<Pair>> rounds = schedule_pairs(nodes, Schedule::kRounds);
    ASSERT_EQ(rounds.size(), nodes - 1);
    std::set<std::pair<std::size_t, std::size_t>> seen;
    for (const std::vector<Pair>& round : rounds) {
      std::set<std::size_t> clients;
      std::set<std::size_t> servers;
      for (const Pair& pair : round) {
        EXPECT_NE(pair.client, pair.server);
        EXPECT_TRUE(seen.emplace(pair.client, pair.server).second);
        clients.insert(pair.client);
        servers.insert(pair.server);
      }
      EXPECT_EQ(clients.size(), nodes);
      EXPECT_EQ(servers.size(), nodes);
    }
    EXPECT_EQ(seen.size(), nodes * (nodes - 1));
  }
}

TEST(Schedule, RoundRPairsNodeIWithNodeIPlusR) {
  const std::vector<std::vector<Pair>> rounds = schedule_pairs(3, Schedule::kRounds);
  const std::vector<std::vector<Pair>> expected{{{0, 1}, {1, 2}, {2, 0}}, {{0, 2}, {1, 0}, {2, 1}}};
  EXPECT_EQ(rounds, expected);
}

TEST(Schedule, SerialRunsTheSamePairsOneAtATime) {
  const std::vector<std::vector<Pair>> serial = schedule_pairs(4, Schedule::kSerial);
  const std::vector<std::vector<Pair>> rounds = schedule_pairs(4, Schedule::kRounds);
  std::vector<Pair> flat;
  for (const std::vector<Pair>& round : rounds) flat.insert(flat.end(), round.begin(), round.end());
  ASSERT_EQ(serial.size(), flat.size());
  for (std::size_t i = 0; i < flat.size(); ++i) {
    ASSERT_EQ(serial[i].size(), 1U);
    EXPECT_EQ(serial[i][0], flat[i]);
  }
}

TEST(Schedule, FewerThanTwoNodesHaveNoPairs) {
  EXPECT_TRUE(schedule_pairs(0, Schedule::kRounds).empty());
  EXPECT_TRUE(schedule_pairs(1, Schedule::kSerial).empty());
}

}  // namespace
}  // namespace orvo::mesh
