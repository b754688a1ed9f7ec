/*
 * Tests three steps of planning and closing a round. It checks which tasks and nodes an srun error
 * line says have ended, and how a round's pairs become an agent RunCommand: a single shift number
 * when the pairs form one whole shift, else the pairs as listed. It also checks how a client's and
 * a server's test ends are joined into one measured pair or one error message.
 */
#include "mesh/round_plan.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "mesh/agent_step.hpp"

namespace orvo::mesh {
namespace {

// A bracketed node list such as node[1-3] is expanded and paired with the tasks in order. When the
// node and task counts differ, every task still ends, with an empty node name. Malformed lines
// yield nothing: a non-digit task, a reversed range (3-1), a missing colon, an empty node, or a
// task number too large.
TEST(EndedTasks, ReadsTheTasksSrunSaysHaveEnded) {
  struct Case {
    const char* line;
    std::vector<EndedTask> ended;
  };
  const Case cases[] = {
      {"srun: error: node4: task 3: Exited with exit code 1", {{3, "node4"}}},
      {"srun: error: node12: task 0: Killed", {{0, "node12"}}},
      {"srun: error: node[1-3]: tasks 0-2: Exited with exit code 143",
       {{0, "node1"}, {1, "node2"}, {2, "node3"}}},
      {"srun: error: node[2,5]: tasks 1,4: Terminated", {{1, "node2"}, {4, "node5"}}},
      // Nodes and tasks that cannot be paired still end the tasks.
      {"srun: error: node7: tasks 6-7: Exited with exit code 1", {{6, ""}, {7, ""}}},
      {"srun: error: node[1-2]: tasks 0-2,5: Killed", {{0, ""}, {1, ""}, {2, ""}, {5, ""}}},
      // Lines that say no such thing.
      {"srun: error: Unable to create step for job 7: Step limit reached for this job", {}},
      {"srun: Job step aborted: Waiting up to 32 seconds for job step to finish.", {}},
      {"srun: error: node4: task x: Killed", {}},
      {"srun: error: node4: tasks 3-1: Killed", {}},
      {"srun: error: node4: task 3 Killed", {}},
      {"srun: error: : task 3: Killed", {}},
      {": task 3: Killed", {}},
      {"srun: error: node4: taskforce 3: x", {}},
      {"srun: error: node4: tasks 0-99999999999: Killed", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ended_tasks(c.line), c.ended) << c.line;
  }
}

TEST(RunCommand, SaysAWholeShiftInAFewBytesAndAnythingElsePairByPair) {
  // In shift2 each client i sends to (i + 2) mod 4, so the whole round is sent as shift 2 with an
  // empty pair list.
  const std::vector<Pair> shift2 = {{0, 2}, {1, 3}, {2, 0}, {3, 1}};
  const agent::RunCommand whole = run_command(7, 5, shift2, 4);
  EXPECT_EQ(whole.round, 7U);
  EXPECT_EQ(whole.duration, 5U);
  EXPECT_EQ(whole.shift, std::optional<std::size_t>(2));
  EXPECT_TRUE(whole.pairs.empty());
  // In any order of the pairs.
  EXPECT_EQ(run_command(1, 1, {{3, 1}, {0, 2}, {2, 0}, {1, 3}}, 4).shift,
            std::optional<std::size_t>(2));

  // None of these is one complete shift over the nodes, so each is sent pair by pair, unchanged.
  const std::vector<std::vector<Pair>> listed = {
      {{0, 2}, {1, 3}, {2, 0}},          // a pair missing
      {{0, 2}, {1, 3}, {2, 0}, {3, 2}},  // one that does not shift alike
      {{0, 2}, {0, 2}, {2, 0}, {3, 1}},  // a client twice
      {{0, 0}, {1, 1}},                  // no shift at all
  };
  for (const std::vector<Pair>& pairs : listed) {
    // The last argument is 2 for the two-pair list and 4 for the others.
    const agent::RunCommand run = run_command(1, 1, pairs, pairs.size() == 2 ? 2 : 4);
    EXPECT_FALSE(run.shift.has_value());
    EXPECT_EQ(run.pairs, pairs);
  }
}

// A client error passes through as it is. A client error_text has its newline shown as the two
// characters "\n". An empty client end gives "no result", and an infinite field is named as +Inf.
// Server-side failures are prefixed with the node name given as the third argument.
TEST(JoinSides, APairIsMeasuredOnlyWhenBothEndsHaveFiniteResults) {
  const iperf::NetworkResult client{.min_bps = 1e9, .max_bps = 2e9, .avg_bps = 1.5e9};
  const iperf::NetworkResult server{.avg_bps = 1.5e9, .avg_ms = 0.04};
  iperf::NetworkResult infinite = client;
  infinite.max_bps = std::numeric_limits<double>::infinity();
  iperf::NetworkResult refused;
  refused.error_text = "unable to connect to server: Connection refused\n";

  // On success the client's result becomes result and the server's becomes server_result.
  const auto joined =
      join_sides({.round = 1, .result = client}, {.round = 1, .result = server}, "node2");
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->result, client);
  EXPECT_EQ(joined->server_result, server);

  struct Case {
    agent::TestEnd client;
    agent::TestEnd server;
    const char* error;
  };
  const Case cases[] = {
      {{.error = "the client did not end within 36 s"},
       {.result = server},
       "the client did not end within 36 s"},
      {{.result = refused},
       {.result = server},
       "unable to connect to server: Connection refused\\n"},
      {{}, {.result = server}, "no result"},
      {{.result = infinite},
       {.result = server},
       "the client's result is not a measurement: max_bps is +Inf"},
      {{.result = client},
       {.error = "iperf3 ended: exit status 1"},
       "the server on node2: iperf3 ended: exit status 1"},
      {{.result = client},
       {.result = infinite},
       "the result of the server on node2 is not a measurement: max_bps is +Inf"},
  };
  for (const Case& c : cases) {
    const auto failed = join_sides(c.client, c.server, "node2");
    ASSERT_FALSE(failed.has_value()) << c.error;
    EXPECT_EQ(failed.error(), c.error);
  }
}

}  // namespace
}  // namespace orvo::mesh
