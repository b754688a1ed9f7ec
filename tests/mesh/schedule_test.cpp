// The rounds of a mesh: every ordered pair once, each node sending and receiving once a round.
#include "mesh/schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace orvo::mesh {
namespace {

// For n nodes there are n - 1 rounds. In each round every node is client once and server once, and
// no ordered pair repeats. So the rounds together hold all n(n - 1) ordered pairs: for 4 nodes, 3
// rounds of 4 pairs make 12 = 4 × 3.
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

// Round r pairs client i with server (i + r) mod n. For 3 nodes, round 2 sends 1 to 0 because (1 +
// 2) mod 3 = 0.
TEST(Schedule, RoundRPairsNodeIWithNodeIPlusR) {
  const std::vector<std::vector<Pair>> rounds = schedule_pairs(3, Schedule::kRounds);
  const std::vector<std::vector<Pair>> expected{{{0, 1}, {1, 2}, {2, 0}}, {{0, 2}, {1, 0}, {2, 1}}};
  EXPECT_EQ(rounds, expected);
}

TEST(Schedule, SerialRunsTheSamePairsOneAtATime) {
  // Serial has one pair per round, in the order the rounds would list them when flattened.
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

TEST(Schedule, ChosenRoundsOnlyInTheOrderGiven) {
  const std::vector<std::size_t> chosen{3, 1};
  // The chosen numbers are shifts: round 3 over 4 nodes sends 0 to 3 and 1 to 0, and it comes
  // first because it is listed first.
  const std::vector<std::vector<Pair>> rounds = schedule_pairs(4, Schedule::kRounds, chosen);
  const std::vector<std::vector<Pair>> expected{{{0, 3}, {1, 0}, {2, 1}, {3, 2}},
                                                {{0, 1}, {1, 2}, {2, 3}, {3, 0}}};
  EXPECT_EQ(rounds, expected);
  const std::vector<std::vector<Pair>> serial = schedule_pairs(4, Schedule::kSerial, chosen);
  ASSERT_EQ(serial.size(), 8U);
  for (std::size_t i = 0; i < serial.size(); ++i) {
    ASSERT_EQ(serial[i].size(), 1U);
    // i / 4 picks the chosen round and i % 4 the pair within it, since each round has four pairs.
    EXPECT_EQ(serial[i][0], expected[i / 4][i % 4]);
  }
}

TEST(SampleRounds, DistinctRoundsEachAPermutation) {
  struct Case {
    std::size_t nodes;
    std::size_t count;
    std::uint64_t seed;
  };
  // The cases include every round chosen (count = nodes - 1), a single round, and the largest
  // seed.
  const Case cases[] = {{2, 1, 0},         {3, 1, 7},       {8, 3, 42},       {8, 7, 1},
                        {100, 10, 123456}, {1000, 999, 99}, {1000, 5, ~0ULL}, {17, 16, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.nodes << " nodes, " << c.count << " rounds, seed " << c.seed);
    // The result has count distinct shifts in increasing order, all from 1 to nodes - 1. Each of
    // them, scheduled, is still a round with every node busy once.
    const std::vector<std::size_t> chosen = sample_rounds(c.nodes, c.count, c.seed);
    ASSERT_EQ(chosen.size(), c.count);
    EXPECT_TRUE(std::ranges::is_sorted(chosen));
    EXPECT_EQ(std::set<std::size_t>(chosen.begin(), chosen.end()).size(), c.count);
    EXPECT_GE(chosen.front(), 1U);
    EXPECT_LE(chosen.back(), c.nodes - 1);
    for (const std::vector<Pair>& round : schedule_pairs(c.nodes, Schedule::kRounds, chosen)) {
      std::set<std::size_t> clients;
      std::set<std::size_t> servers;
      for (const Pair& pair : round) {
        EXPECT_NE(pair.client, pair.server);
        clients.insert(pair.client);
        servers.insert(pair.server);
      }
      EXPECT_EQ(clients.size(), c.nodes);
      EXPECT_EQ(servers.size(), c.nodes);
    }
  }
}

TEST(SampleRounds, TheSameSeedTheSameChoiceAnotherSeedAnother) {
  // The same seed must give the same rounds. These two seeds differ in their choice.
  EXPECT_EQ(sample_rounds(100, 10, 2026), sample_rounds(100, 10, 2026));
  EXPECT_NE(sample_rounds(100, 10, 2026), sample_rounds(100, 10, 2027));
}

// The choice of a seed is part of the output's contract (a run names its seed to be repeated):
// a change of generator or of draw shows here. The rounds were computed apart, by the draw as
// schedule.hpp documents it over std::mt19937_64 as the standard specifies it.
TEST(SampleRounds, KeepsTheChoiceOfASeed) {
  EXPECT_EQ(sample_rounds(8, 3, 42), (std::vector<std::size_t>{3, 4, 7}));
  EXPECT_EQ(sample_rounds(1000, 6, 7), (std::vector<std::size_t>{82, 271, 364, 469, 523, 680}));
}

// Every round as likely as another: over a thousand seeds each of four rounds is chosen about a
// quarter of the time.
TEST(SampleRounds, ChoosesEveryRoundAlike) {
  std::map<std::size_t, int> times;
  // Five nodes have shifts 1 to 4, so 1000 single-round draws should give about 250 each. Four
  // keys mean each shift was drawn at least once and no other value was.
  for (std::uint64_t seed = 0; seed < 1000; ++seed) ++times[sample_rounds(5, 1, seed).front()];
  ASSERT_EQ(times.size(), 4U);
  for (const auto& [round, count] : times) {
    SCOPED_TRACE(round);
    EXPECT_GT(count, 180);
    EXPECT_LT(count, 320);
  }
}

}  // namespace
}  // namespace orvo::mesh
