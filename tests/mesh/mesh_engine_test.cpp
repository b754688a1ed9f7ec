// The mesh's run on its loop, with every "node" on this machine: the real agents, orvo-benchmark
// and iperf3 on loopback, through a launcher that runs the agents here as srun runs them.
#include "mesh/mesh_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "mesh/heatmap_svg.hpp"
#include "mesh/mesh_json.hpp"
#include "mesh/mesh_run.hpp"
#include "mesh/mesh_text.hpp"
#include "support/proc.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"
#include "sys/signals.hpp"

namespace orvo::mesh {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Every "node" is on this machine: local_tasks runs the agent once a node, as srun does, and the
// agents run the real orvo-benchmark and iperf3 on loopback. A node's server or client may be
// replaced by a script, to make it fail as a node can: the agents run a copy of orvo-mesh in a
// folder of the test's, beside a stand-in orvo-benchmark that runs the node's script when it has
// one and the real program otherwise.
class LocalLauncher final : public Launcher {
 public:
  LocalLauncher() {
    std::filesystem::copy_file(ORVO_MESH_BINARY, dir_.file("orvo-mesh"));
    std::filesystem::create_directory(dir_.file("fakes"));
    dir_.write("orvo-benchmark", "#!/bin/sh\nfake=\"" + dir_.file("fakes") +
                                     "/$SLURMD_NODENAME-$2\"\n"
                                     "[ -f \"$fake\" ] && exec /bin/sh \"$fake\" \"$@\"\n"
                                     "exec " ORVO_BINARY " \"$@\"\n");
    std::filesystem::permissions(dir_.file("orvo-benchmark"), std::filesystem::perms::owner_all);
  }

  Expected<std::vector<std::string>> nodes() override { return names; }
  Expected<std::vector<MeshNode>> addresses(std::span<const std::string> chosen) override {
    std::vector<MeshNode> nodes;
    for (const std::string& name : chosen) nodes.push_back({.name = name, .address = "127.0.0.1"});
    return nodes;
  }
  Expected<std::optional<std::chrono::seconds>> time_left() override { return left; }
  std::vector<std::string> on_every_node(std::span<const std::string> nodes,
                                         std::span<const std::string> command) override {
    ++steps;
    std::vector<std::string> argv = step_prefix;
    argv.push_back(orvo::testing::local_tasks_path());
    argv.insert(argv.end(), nodes.begin(), nodes.end());
    argv.emplace_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }
  void clean_up() override { ++clean_ups; }

  // The agent's command line: the copy of orvo-mesh beside the stand-in.
  [[nodiscard]] std::vector<std::string> agent_command() const {
    return {dir_.file("orvo-mesh"), std::string(agent::kAgentCommandName)};
  }

  // Replaces `node`'s server ("server") or client ("client") with a shell script, which gets
  // orvo-benchmark's arguments.
  void replace(const std::string& node, const std::string& role, const std::string& script) {
    dir_.write("fakes/" + node + "-" + role, script);
  }

  [[nodiscard]] std::string file(const std::string& name) const { return dir_.file(name); }

  std::vector<std::string> step_prefix;      // runs the step, as a wrapper of local_tasks
  std::vector<std::string> names;            // the allocation, for run_mesh_with
  std::optional<std::chrono::seconds> left;  // none: no limit, as the engine tests run
  int steps = 0;
  int clean_ups = 0;

 private:
  orvo::testing::TempDir dir_;
};

std::vector<MeshNode> local_nodes(std::size_t count) {
  std::vector<MeshNode> nodes;
  for (std::size_t i = 0; i < count; ++i) {
    nodes.push_back({.name = std::string(1, static_cast<char>('a' + i)), .address = "127.0.0.1"});
  }
  return nodes;
}

class MeshEngineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every process a run starts inherits this mark, so that what is left of one can be found.
    mark_ = std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(::setenv("ORVO_MESH_TEST", mark_.c_str(), 1), 0);
    // As orvo-mesh does at its start: a command written to a step that has just gone fails, and
    // does not end the test by SIGPIPE.
    ASSERT_TRUE(sys::ignore_sigpipe());
    // Where the kernel has no pidfd, the steps' ends come as SIGCHLD, read from a signalfd.
    Expected<sys::SignalIntake> signals = sys::SignalIntake::take();
    ASSERT_TRUE(signals) << signals.error().message();
    signals_.emplace(std::move(*signals));
  }
  void TearDown() override {
    EXPECT_THAT(orvo::testing::iperf3_left_behind("ORVO_MESH_TEST", mark_), IsEmpty());
    EXPECT_THAT(orvo::testing::children_of(::getpid()), IsEmpty());
    signals_.reset();
  }

  [[nodiscard]] MeshPlan local_plan(std::size_t count, Schedule schedule) const {
    return {.agent_command = launcher_.agent_command(),
            .duration = 1,
            .schedule = schedule,
            .nodes = local_nodes(count),
            .rounds = schedule_pairs(count, schedule)};
  }

  // Runs the plan to its end, `during` called once the loop runs; bounded by a timer that fails
  // the test.
  MeshResult run(MeshPlan plan, const std::function<void(orvo::mesh::MeshEngine&)>& during = {}) {
    orvo::mesh::MeshEngine mesh(loop_, launcher_, std::move(plan), *signals_);
    bool overran = false;
    const sys::EventLoop::Id bound =
        loop_.add_timer(sys::EventLoop::Clock::now() + std::chrono::seconds(60), [&] {
          overran = true;
          loop_.stop();
        });
    if (during) during(mesh);
    mesh.start();
    const Expected<void> ran = loop_.run();
    loop_.cancel(bound);
    EXPECT_TRUE(ran) << ran.error().message();
    EXPECT_FALSE(overran);
    interrupted_ = mesh.interrupted();
    round_times_ = mesh.round_times();
    any_failed_ = mesh.any_failed();
    killed_any_ = mesh.killed_any();
    return mesh.result();
  }

  sys::EventLoop loop_;
  LocalLauncher launcher_;
  std::string mark_;
  std::optional<sys::SignalIntake> signals_;
  std::vector<std::chrono::duration<double>> round_times_;
  bool interrupted_ = false;
  bool any_failed_ = false;
  bool killed_any_ = false;
};

TEST_F(MeshEngineRun, MeasuresEveryOrderedPairInRoundsJoiningBothSides) {
  const MeshResult result = run(local_plan(3, Schedule::kRounds));
  EXPECT_EQ(result.rounds, 2U);
  EXPECT_EQ(result.schedule, Schedule::kRounds);
  ASSERT_EQ(result.pairs.size(), 6U);
  const std::vector<std::pair<std::size_t, std::size_t>> order{{0, 1}, {1, 2}, {2, 0},
                                                               {0, 2}, {1, 0}, {2, 1}};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const PairOutcome& pair = result.pairs[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(pair.client, order[i].first);
    EXPECT_EQ(pair.server, order[i].second);
    EXPECT_EQ(pair.error, "");
    EXPECT_EQ(pair.tries, 1U);
    EXPECT_GT(pair.result.avg_bps, 0);
    // The round trips are the sending side's: only the server sees them in reverse mode.
    EXPECT_GT(pair.server_result.avg_ms, 0);
    EXPECT_GT(pair.server_result.avg_bps, 0);
  }
  for (const MeshNode& node : result.nodes) EXPECT_EQ(node.error, "");
  EXPECT_FALSE(any_failed_);
  EXPECT_GE(result.elapsed_s, 2.0);
  ASSERT_EQ(round_times_.size(), 2U);
  for (const auto& time : round_times_) EXPECT_GE(time.count(), 1.0);
  // One job step for the whole run, whatever the number of nodes and rounds.
  EXPECT_EQ(launcher_.steps, 1);
  EXPECT_EQ(launcher_.clean_ups, 0);
}

TEST_F(MeshEngineRun, SerialRunsOnePairARound) {
  const MeshResult result = run(local_plan(3, Schedule::kSerial));
  EXPECT_EQ(result.rounds, 6U);
  ASSERT_EQ(result.pairs.size(), 6U);
  for (const PairOutcome& pair : result.pairs) EXPECT_EQ(pair.error, "");
  EXPECT_GE(result.elapsed_s, 6.0);
  EXPECT_EQ(launcher_.steps, 1);
}

// A node whose server cannot start is named once with its own program's words; its pairs refer
// to it, are not tried, and the rest are measured.
TEST_F(MeshEngineRun, ANodeWhoseServerFailsFailsItsPairsAndTheRestAreMeasured) {
  launcher_.replace("b", "server", "echo 'iperf3 not found on PATH' >&2; exit 3");
  const MeshResult result = run(local_plan(3, Schedule::kRounds));
  ASSERT_EQ(result.nodes.size(), 3U);
  EXPECT_EQ(result.nodes[1].error, "iperf3 not found on PATH");
  EXPECT_EQ(result.nodes[0].error, "");
  ASSERT_EQ(result.pairs.size(), 6U);
  for (const PairOutcome& pair : result.pairs) {
    SCOPED_TRACE(std::to_string(pair.client) + " <- " + std::to_string(pair.server));
    if (pair.server == 1) {
      EXPECT_EQ(pair.error, "no server on b");
      EXPECT_EQ(pair.tries, 0U);
    } else {
      EXPECT_EQ(pair.error, "");
      EXPECT_GT(pair.result.avg_bps, 0);
    }
  }
  EXPECT_TRUE(any_failed_);
}

// Chosen rounds only, each reported as it ends: the pairs so far, those failed (node b has no
// server: one pair a round) and a time left until the last.
TEST_F(MeshEngineRun, ReportsEachRoundAsItEnds) {
  launcher_.replace("b", "server", "echo 'iperf3: no such device' >&2; exit 3");
  MeshPlan plan = local_plan(4, Schedule::kRounds);
  plan.rounds = schedule_pairs(4, Schedule::kRounds, std::vector<std::size_t>{1, 3});
  std::vector<RoundProgress> reports;
  plan.on_round_end = [&](const RoundProgress& progress) { reports.push_back(progress); };
  const MeshResult result = run(std::move(plan));
  EXPECT_EQ(result.rounds, 2U);
  ASSERT_EQ(result.pairs.size(), 8U);
  ASSERT_EQ(reports.size(), 2U);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].round, i + 1);
    EXPECT_EQ(reports[i].rounds, 2U);
    EXPECT_EQ(reports[i].pairs_measured, 4 * (i + 1));
    EXPECT_EQ(reports[i].pairs_failed, i + 1);
    EXPECT_EQ(reports[i].pairs, 8U);
  }
  ASSERT_TRUE(reports[0].time_left.has_value());
  EXPECT_NEAR(reports[0].time_left->count(), round_times_[0].count(), 1e-9);
  EXPECT_FALSE(reports[1].time_left.has_value());
}

// A failed pair is measured again once the schedule's rounds are over; the tries are counted,
// and without retries it stays failed.
// With an interface named, each node's server is reached at the address its agent found on it.
TEST_F(MeshEngineRun, ReachesEachServerAtItsAddressOnTheInterface) {
  MeshPlan plan = local_plan(2, Schedule::kRounds);
  for (MeshNode& node : plan.nodes) node.address = "127.0.0.2";
  plan.agent_command.insert(plan.agent_command.end(), {"--interface", "lo"});
  plan.interface = "lo";
  const MeshResult result = run(std::move(plan));
  for (const MeshNode& node : result.nodes) {
    EXPECT_EQ(node.address, "127.0.0.1") << node.name;
    EXPECT_EQ(node.address_from, "interface lo") << node.name;
  }
  ASSERT_EQ(result.pairs.size(), 2U);
  for (const PairOutcome& pair : result.pairs) {
    EXPECT_EQ(pair.error, "");
    EXPECT_GT(pair.result.avg_bps, 0);
  }
}

TEST_F(MeshEngineRun, AFailedPairIsTriedAgain) {
  const std::string once = launcher_.file("failed-once");
  launcher_.replace("b", "client",
                    "if [ ! -e " + once + " ]; then touch " + once +
                        "; echo 'Error running client: connection reset' >&2; exit 1; fi; exec " +
                        ORVO_BINARY + " \"$@\"");
  for (const std::uint64_t retries : {1U, 0U}) {
    SCOPED_TRACE(retries);
    std::filesystem::remove(once);
    MeshPlan plan = local_plan(2, Schedule::kRounds);
    plan.retries = retries;
    std::vector<RoundProgress> rounds;
    plan.on_round_end = [&](const RoundProgress& round) { rounds.push_back(round); };
    const MeshResult result = run(std::move(plan));
    // The schedule's one round, then the retry's, whose line counts the pair mended.
    ASSERT_EQ(rounds.size(), retries + 1);
    EXPECT_EQ(rounds[0].retry_round, 0U);
    EXPECT_EQ(rounds[0].pairs_failed, 1U);
    if (retries == 1) {
      EXPECT_EQ(rounds[1].retry_round, 1U);
      EXPECT_EQ(rounds[1].pairs_retried, 1U);
      EXPECT_EQ(rounds[1].pairs_failed, 0U);
      EXPECT_EQ(rounds[1].pairs_measured, 2U);
    }
    ASSERT_EQ(result.pairs.size(), 2U);
    EXPECT_EQ(result.pairs[0].error, "");
    EXPECT_EQ(result.pairs[0].tries, 1U);
    const PairOutcome& retried = result.pairs[1];
    EXPECT_EQ(retried.client, 1U);
    if (retries == 1) {
      EXPECT_EQ(retried.error, "");
      EXPECT_EQ(retried.tries, 2U);
      EXPECT_GT(retried.result.avg_bps, 0);
      EXPECT_GT(retried.server_result.avg_ms, 0);
    } else {
      EXPECT_EQ(retried.error, "Error running client: connection reset");
      EXPECT_EQ(retried.tries, 1U);
    }
    // The retries are no round of the schedule.
    EXPECT_EQ(result.rounds, 1U);
    EXPECT_EQ(launcher_.steps, 1);
    launcher_.steps = 0;
  }
}

TEST_F(MeshEngineRun, AnInterruptedRetryKeepsTheFailureOfTheTryBefore) {
  const std::string once = launcher_.file("failed-once");
  const std::string retrying = launcher_.file("retrying");
  launcher_.replace("b", "client",
                    "if [ ! -e " + once + " ]; then touch " + once +
                        "; echo 'Error running client: connection reset' >&2; exit 1; fi; touch " +
                        retrying + "; exec sleep 30");
  // Looks for the retry until it runs, bounded by the run's own bound.
  MeshEngine* running = nullptr;
  std::function<void()> poll = [&] {
    if (std::filesystem::exists(retrying)) {
      running->interrupt();
      return;
    }
    loop_.add_timer(sys::EventLoop::Clock::now() + std::chrono::milliseconds(20), poll);
  };
  const MeshResult result = run(local_plan(2, Schedule::kRounds), [&](MeshEngine& mesh) {
    running = &mesh;
    poll();
  });
  ASSERT_EQ(result.pairs.size(), 2U);
  EXPECT_EQ(result.pairs[0].error, "");
  EXPECT_EQ(result.pairs[1].error, "Error running client: connection reset");
  EXPECT_FALSE(result.pairs[1].not_measured);
  EXPECT_EQ(result.pairs[1].tries, 1U);
}

// A result as orvo-benchmark writes it, with `max_bps` and `avg_ms` as given (JSON's text).
std::string result_text(const std::string& max_bps, const std::string& avg_ms) {
  return "{\"min_bps\": 1, \"max_bps\": " + max_bps +
         ", \"avg_bps\": 2, \"stdev_bps\": 0, \"min_ms\": 1, \"max_ms\": 3, \"avg_ms\": " + avg_ms +
         ", \"jitter_ms\": 0}";
}

// A server's result that comes after its pair has been settled is of that pair's test: it fills
// no later pair, and the pair's retry, against a fresh server, has that server's own figures.
TEST_F(MeshEngineRun, AServersLateResultFillsNoOtherPair) {
  const std::string go = launcher_.file("go");
  const std::string late = launcher_.file("late");
  const std::string out = launcher_.file("real-output");
  // b's first server: the real one serves the test, but what it writes is held, and 2.5 s after
  // the client began a result of round trip 999 ms comes instead, while the next round's stop is
  // ignored. b's later servers are the real ones.
  launcher_.replace(
      "b", "server",
      "if [ ! -e " + late + " ]; then touch " + late + "; " ORVO_BINARY " \"$@\" > " + out +
          " & trap '' TERM; i=0; while [ ! -s " + out +
          " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; sleep 0.2; "
          "printf '%s' \"$(head -c 5 " +
          out + " | tr -cd 0-9)\"; i=0; while [ ! -e " + go +
          " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; sleep 2.5; printf '%s' '" +
          result_text("3", "999") + "'; sleep 3; exit 0; fi; exec " ORVO_BINARY " \"$@\"");
  launcher_.replace("a", "client", "touch " + go + "; exec " ORVO_BINARY " \"$@\"");
  MeshPlan plan = local_plan(2, Schedule::kSerial);
  plan.server_result_limit = std::chrono::seconds(1);
  const MeshResult result = run(std::move(plan));
  ASSERT_EQ(result.pairs.size(), 2U);
  const PairOutcome& against_b = result.pairs[0];
  EXPECT_EQ(against_b.server, 1U);
  EXPECT_EQ(against_b.error, "");
  EXPECT_EQ(against_b.tries, 2U);
  EXPECT_GT(against_b.server_result.avg_ms, 0);
  EXPECT_NE(against_b.server_result.avg_ms, 999);
  EXPECT_EQ(result.pairs[1].error, "");
  EXPECT_EQ(result.pairs[1].tries, 1U);
  EXPECT_NE(result.pairs[1].server_result.avg_ms, 999);
}

TEST_F(MeshEngineRun, AClientThatDoesNotEndFailsItsPairAtTheLimit) {
  launcher_.replace("b", "client", "exec sleep 60");
  MeshPlan plan = local_plan(2, Schedule::kRounds);
  // Room for the healthy client's 1 s test under a sanitizer on a loaded machine.
  plan.client_limit = std::chrono::seconds(6);
  plan.retries = 0;
  const MeshResult result = run(std::move(plan));
  ASSERT_EQ(result.pairs.size(), 2U);
  EXPECT_EQ(result.pairs[0].error, "");
  EXPECT_EQ(result.pairs[1].error, "no word from the client on b within 6 s");
}

TEST_F(MeshEngineRun, AClientsOwnFailureIsItsPairsError) {
  struct Case {
    const char* script;
    const char* error;
  };
  const std::vector<Case> cases{
      {"echo 'Error running client: failed to run iperf3 client: exit status 1' >&2; exit 1",
       "Error running client: failed to run iperf3 client: exit status 1"},
      {"printf '{\"min_bps\":0,\"max_bps\":0,\"avg_bps\":0,\"stdev_bps\":0,\"min_ms\":0,"
       "\"max_ms\":0,\"avg_ms\":0,\"jitter_ms\":0,\"error\":\"iperf3 error: refused\"}'; exit 1",
       "iperf3 error: refused"},
      {"echo '{\"min_bps\": 1'", "the client wrote no result"},
      {"exit 0", "the client wrote no result"},
      {"echo nonsense", "the client wrote what is not a result: not JSON"},
      {"kill -9 $$", "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    launcher_.replace("b", "client", c.script);
    MeshPlan plan = local_plan(2, Schedule::kRounds);
    plan.retries = 0;
    const MeshResult result = run(std::move(plan));
    ASSERT_EQ(result.pairs.size(), 2U);
    EXPECT_EQ(result.pairs[0].error, "");
    EXPECT_THAT(result.pairs[1].error, HasSubstr(c.error));
  }
}

// Interrupts `mesh` once its first round has been measured: the second has just begun then.
void interrupt_after_first_round(sys::EventLoop& loop, MeshEngine& mesh,
                                 std::optional<sys::EventLoop::Clock::time_point>& at) {
  loop.add_timer(sys::EventLoop::Clock::now() + std::chrono::milliseconds(20), [&loop, &mesh, &at] {
    // The second round begins on the loop just after the first has ended: a look that falls
    // between the two waits for it.
    if (mesh.round_times().empty() || mesh.result().rounds < 2) {
      interrupt_after_first_round(loop, mesh, at);
      return;
    }
    at = sys::EventLoop::Clock::now();
    mesh.interrupt();
  });
}

// Each ordered pair of `nodes` once.
void expect_every_pair_once(const MeshResult& result, std::size_t nodes) {
  std::set<std::pair<std::size_t, std::size_t>> seen;
  for (const PairOutcome& pair : result.pairs) {
    EXPECT_NE(pair.client, pair.server);
    EXPECT_TRUE(seen.emplace(pair.client, pair.server).second) << pair.client << " " << pair.server;
  }
  EXPECT_EQ(seen.size(), nodes * (nodes - 1));
}

// The agents' command line with SIGTERM ignored, as a step that does not obey.
std::vector<std::string> ignoring_sigterm(std::vector<std::string> command) {
  command.insert(command.begin(), {"/bin/sh", "-c", "trap '' TERM; exec \"$@\"", "sh"});
  return command;
}

TEST_F(MeshEngineRun, AnInterruptKeepsWhatWasMeasuredAndLeavesTheRestNotMeasured) {
  MeshPlan plan = local_plan(4, Schedule::kRounds);
  // The step does not obey the stop: it is killed after the grace.
  plan.agent_command = ignoring_sigterm(plan.agent_command);
  std::optional<sys::EventLoop::Clock::time_point> interrupted_at;
  const MeshResult result = run(std::move(plan), [&](orvo::mesh::MeshEngine& mesh) {
    interrupt_after_first_round(loop_, mesh, interrupted_at);
  });
  ASSERT_TRUE(interrupted_at.has_value());
  const double stop_s =
      std::chrono::duration<double>(sys::EventLoop::Clock::now() - *interrupted_at).count();
  EXPECT_TRUE(interrupted_);
  // The grace, then the kill: within 2 s of the signal, whatever the step does.
  EXPECT_GE(stop_s, 0.9);
  EXPECT_LT(stop_s, 2.0);
  EXPECT_TRUE(killed_any_);
  EXPECT_EQ(result.rounds, 2U);
  EXPECT_GT(result.elapsed_s, 1.0);
  ASSERT_EQ(result.pairs.size(), 12U);
  expect_every_pair_once(result, 4);
  for (std::size_t i = 0; i < result.pairs.size(); ++i) {
    const PairOutcome& pair = result.pairs[i];
    SCOPED_TRACE(i);
    if (i < 4) {
      // The first round, measured whole.
      EXPECT_EQ(pair.error, "");
      EXPECT_FALSE(pair.not_measured);
      EXPECT_GT(pair.result.avg_bps, 0);
      EXPECT_GT(pair.server_result.avg_ms, 0);
    } else {
      // The second round's, running then, and the third's, never begun.
      EXPECT_EQ(pair.error, "not measured: interrupted");
      EXPECT_TRUE(pair.not_measured);
      EXPECT_EQ(pair.result.avg_bps, 0);
    }
  }
  EXPECT_EQ(launcher_.clean_ups, 0);  // the engine's caller cleans up
}

TEST_F(MeshEngineRun, ASecondInterruptKillsTheStepAtOnce) {
  MeshPlan plan = local_plan(3, Schedule::kRounds);
  plan.agent_command = ignoring_sigterm(plan.agent_command);
  std::optional<sys::EventLoop::Clock::time_point> interrupted_at;
  const MeshResult result = run(std::move(plan), [&](MeshEngine& mesh) {
    loop_.add_timer(sys::EventLoop::Clock::now() + std::chrono::seconds(2), [&] {
      interrupted_at = sys::EventLoop::Clock::now();
      mesh.interrupt();
      mesh.interrupt();
    });
  });
  ASSERT_TRUE(interrupted_at.has_value());
  EXPECT_LT(std::chrono::duration<double>(sys::EventLoop::Clock::now() - *interrupted_at).count(),
            0.8);
  EXPECT_TRUE(killed_any_);
  ASSERT_EQ(result.pairs.size(), 6U);
  expect_every_pair_once(result, 3);
}

TEST_F(MeshEngineRun, AnInterruptBeforeTheFirstRoundLeavesEveryPairNotMeasured) {
  const MeshResult result = run(local_plan(3, Schedule::kSerial), [&](MeshEngine& mesh) {
    loop_.add_timer(sys::EventLoop::Clock::now(), [&mesh] { mesh.interrupt(); });
  });
  EXPECT_TRUE(interrupted_);
  EXPECT_EQ(result.rounds, 0U);
  EXPECT_GE(result.elapsed_s, 0.0);
  ASSERT_EQ(result.pairs.size(), 6U);
  expect_every_pair_once(result, 3);
  for (const PairOutcome& pair : result.pairs) {
    EXPECT_EQ(pair.error, "not measured: interrupted");
    EXPECT_TRUE(pair.not_measured);
  }
}

// The agents' step ending before the run is over (srun refused by Slurm, say) leaves what it
// measured and names its own last line for the rest.
TEST_F(MeshEngineRun, TheStepsEndKeepsWhatWasMeasured) {
  MeshPlan plan = local_plan(4, Schedule::kRounds);
  const std::string ended = launcher_.file("ended");
  // Once the first round is over the step ends as Slurm ends one: its tasks first (SIGTERM, as
  // slurmstepd sends them), then srun's own line.
  launcher_.step_prefix = {
      "/bin/sh", "-c",
      "exec 3<&0; \"$@\" <&3 3<&- & i=0; while [ ! -e " + ended +
          " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; kill $!; wait $!; "
          "echo 'srun: error: Unable to create step for job 1: Step limit reached' >&2; exit 1",
      "sh"};
  plan.on_round_end = [&](const RoundProgress&) { orvo::testing::touch(ended); };
  const MeshResult result = run(std::move(plan));
  ASSERT_EQ(result.pairs.size(), 12U);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(result.pairs[i].error, "") << i;
  // What was not measured fails with the tasks' end, on the pairs of the round under way, or
  // by the node whose agent is gone, on the later ones.
  for (std::size_t i = 4; i < 12; ++i) {
    EXPECT_THAT(result.pairs[i].error,
                ContainsRegex("ended: local_tasks: error: |no (server|agent) on |Step limit"))
        << i;
  }
  for (const MeshNode& node : result.nodes) {
    EXPECT_THAT(node.error, HasSubstr("its agent ended: local_tasks: error: " + node.name))
        << node.name;
  }
}

TEST_F(MeshEngineRun, ARunThatCannotFitTheAllocationsTimeIsRefusedBeforeAnyStep) {
  struct Case {
    std::size_t nodes;
    bool serial;
    std::uint64_t duration;
    std::int64_t left_s;
    const char* error;  // none: the run fits
  };
  const Case cases[] = {
      {8, false, 5, 50,
       "the run needs about 57s (7 rounds of 5 s tests and the servers' start) and the "
       "allocation has 50s left; --rounds 5 would fit"},
      {4, false, 30, 59,
       "the run needs about 1m48s (3 rounds of 30 s tests and the servers' start) and the "
       "allocation has 59s left; --rounds 1 would fit"},
      {3, false, 3600, 7000,
       "the run needs about 2h00m17s (2 rounds of 3600 s tests and the servers' start) and the "
       "allocation has 1h56m40s left; --rounds 1 would fit"},
      {3, true, 30, 20,
       "the run needs about 3m21s (6 rounds of 30 s tests and the servers' start) and the "
       "allocation has 20s left, too little for one round"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    launcher_.names.clear();
    for (const MeshNode& node : local_nodes(c.nodes)) launcher_.names.push_back(node.name);
    launcher_.left = std::chrono::seconds(c.left_s);
    launcher_.steps = 0;
    MeshOptions options;
    options.duration = c.duration;
    options.serial = c.serial;
    const MeshOutcome outcome =
        run_mesh_with(launcher_, options, launcher_.agent_command(), *signals_);
    EXPECT_EQ(outcome.status, 1);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->message(), c.error);
    EXPECT_EQ(launcher_.steps, 0);
  }
}

TEST_F(MeshEngineRun, AProgramThatWritesWithoutEndFailsAtTheBound) {
  // A string without end: JSON that is never a result, held as it comes.
  const std::string flood = "head -c 3000000 /dev/zero | tr '\\0' x";
  launcher_.replace("b", "client", "printf '{\"min_bps\": \"'; " + flood);
  launcher_.replace("c", "server", "printf '5201{\"min_bps\": \"'; " + flood + "; exec sleep 60");
  MeshPlan plan = local_plan(3, Schedule::kRounds);
  plan.retries = 0;
  const MeshResult result = run(std::move(plan));
  ASSERT_EQ(result.pairs.size(), 6U);
  for (const PairOutcome& pair : result.pairs) {
    SCOPED_TRACE(std::to_string(pair.client) + " <- " + std::to_string(pair.server));
    if (pair.client == 1) {
      EXPECT_EQ(pair.error, "the client wrote what is not a result: more than 1 MiB of output");
    } else if (pair.server == 2) {
      // c announced its port, then wrote without end: whatever its client says, no figures.
      EXPECT_NE(pair.error, "");
    } else {
      EXPECT_EQ(pair.error, "");
    }
  }
}

// Two nodes whose programs are fakes: each server writes its result once its pair's client has
// begun (a file says so).
void fake_two_nodes(LocalLauncher& launcher, const std::map<std::string, std::string>& servers,
                    const std::map<std::string, std::string>& clients) {
  for (const auto& [node, peer] : std::map<std::string, std::string>{{"a", "b"}, {"b", "a"}}) {
    const std::string go = launcher.file("go-" + node);
    std::filesystem::remove(go);
    launcher.replace(node, "server",
                     "printf 5201; i=0; while [ ! -e " + go +
                         " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; printf '%s' '" +
                         servers.at(node) + "'; exec sleep 60");
    launcher.replace(node, "client",
                     "touch " + launcher.file("go-" + peer) + "; sleep 0.2; printf '%s' '" +
                         clients.at(node) + "'");
  }
}

TEST_F(MeshEngineRun, AFigureThatIsNoNumberFailsItsOwnPairAndTheFormsShowTheRest) {
  const std::string good = result_text("3", "40");
  struct Case {
    const char* name;
    std::map<std::string, std::string> servers;
    std::map<std::string, std::string> clients;
    std::size_t failed;  // the pair that fails: 0 is a's client against b's server
    const char* error;
  };
  const std::vector<Case> cases{
      {"the client's bandwidth too large for a double",
       {{"a", good}, {"b", good}},
       {{"a", result_text("1e400", "40")}, {"b", good}},
       0,
       "max_bps is +Inf"},
      {"the server's round trip too large for a double",
       {{"a", result_text("3", "-1e400")}, {"b", good}},
       {{"a", good}, {"b", good}},
       1,
       "avg_ms is -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_two_nodes(launcher_, c.servers, c.clients);
    MeshPlan plan = local_plan(2, Schedule::kRounds);
    plan.retries = 0;
    const MeshResult result = run(std::move(plan));
    ASSERT_EQ(result.pairs.size(), 2U);
    const PairOutcome& measured = result.pairs[1 - c.failed];
    for (const MeshNode& node : result.nodes) EXPECT_EQ(node.error, "") << node.name;
    EXPECT_EQ(measured.error, "");
    EXPECT_EQ(measured.result.max_bps, 3);
    EXPECT_EQ(measured.server_result.avg_ms, 40);
    const std::string error = result.pairs[c.failed].error;
    EXPECT_THAT(error, HasSubstr("not a measurement"));
    EXPECT_THAT(error, HasSubstr(c.error));
    EXPECT_TRUE(any_failed_);
    // The error names the figure; no cell shows it.
    const auto without_error = [&](std::string form) {
      for (std::size_t at = form.find(error); at != std::string::npos; at = form.find(error)) {
        form.erase(at, error.size());
      }
      return form;
    };
    const Expected<std::string> json = format_mesh_json(result, judge_mesh(result, {}));
    ASSERT_TRUE(json) << json.error().message();
    EXPECT_THAT(*json, HasSubstr(error));
    EXPECT_THAT(without_error(*json), Not(HasSubstr("Inf")));
    const std::string text = format_mesh_text(result, judge_mesh(result, {}));
    EXPECT_THAT(text, HasSubstr(error));
    EXPECT_THAT(without_error(text), Not(HasSubstr("Inf")));
    // The heatmap's cells and scale are its text elements; the error is in a tooltip.
    EXPECT_THAT(format_heatmap_svg(result), Not(ContainsRegex("Inf[^<]*</text>")));
  }
}

}  // namespace
}  // namespace orvo::mesh
