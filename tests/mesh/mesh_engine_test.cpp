// The mesh's run on its loop, with every "node" on this machine: the real orvo-benchmark and
// iperf3 on loopback, through a launcher that starts each command here.
#include "mesh/mesh_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "apps/mesh/benchmark_command_lines.hpp"
#include "mesh/heatmap_svg.hpp"
#include "mesh/mesh_json.hpp"
#include "mesh/mesh_run.hpp"
#include "mesh/mesh_text.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"

namespace orvo::mesh {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs every command on this machine; a node may have its server's or its client's command
// replaced, to make it fail as a node can.
class LocalLauncher final : public Launcher {
 public:
  using Replace = std::function<std::vector<std::string>(std::span<const std::string>)>;

  Expected<std::vector<std::string>> nodes() override { return names; }
  Expected<std::vector<MeshNode>> addresses(std::span<const std::string> chosen) override {
    std::vector<MeshNode> nodes;
    for (const std::string& name : chosen) nodes.push_back({.name = name, .address = "127.0.0.1"});
    return nodes;
  }
  Expected<std::optional<std::chrono::seconds>> time_left() override { return left; }
  std::vector<std::string> on_node(const std::string& node,
                                   std::span<const std::string> command) override {
    ++steps;
    const bool server = command.size() > 2 && command[2] == "server";
    const auto replaced = (server ? servers : clients).find(node);
    if (replaced != (server ? servers : clients).end()) return replaced->second(command);
    return {command.begin(), command.end()};
  }
  void clean_up() override { ++clean_ups; }

  std::map<std::string, Replace> servers;
  std::map<std::string, Replace> clients;
  std::vector<std::string> names;            // the allocation, for run_mesh_with
  std::optional<std::chrono::seconds> left;  // none: no limit, as the engine tests run
  int steps = 0;
  int clean_ups = 0;
};

LocalLauncher::Replace shell(std::string script) {
  return [script = std::move(script)](std::span<const std::string>) {
    return std::vector<std::string>{"/bin/sh", "-c", script};
  };
}

std::vector<MeshNode> local_nodes(std::size_t count) {
  std::vector<MeshNode> nodes;
  for (std::size_t i = 0; i < count; ++i) {
    nodes.push_back({.name = std::string(1, static_cast<char>('a' + i)), .address = "127.0.0.1"});
  }
  return nodes;
}

MeshPlan local_plan(std::size_t count, Schedule schedule) {
  return {.benchmark = ORVO_BINARY,
          .command_lines = apps::mesh::benchmark_command_lines(),
          .duration = 1,
          .schedule = schedule,
          .nodes = local_nodes(count),
          .rounds = schedule_pairs(count, schedule)};
}

class MeshEngineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every process a run starts inherits this mark, so that what is left of one can be found.
    mark_ = std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(::setenv("ORVO_MESH_TEST", mark_.c_str(), 1), 0);
    // Where the kernel has no pidfd, the steps' ends come as SIGCHLD, read from a signalfd.
    Expected<sys::SignalIntake> signals = sys::SignalIntake::take();
    ASSERT_TRUE(signals) << signals.error().message();
    signals_.emplace(std::move(*signals));
  }
  void TearDown() override {
    EXPECT_THAT(orvo::testing::iperf3_with_environment("ORVO_MESH_TEST", mark_), IsEmpty());
    EXPECT_THAT(orvo::testing::children_of(::getpid()), IsEmpty());
    signals_.reset();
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
    EXPECT_GT(pair.result.avg_bps, 0);
    // The round trips are the sending side's: only the server sees them in reverse mode.
    EXPECT_GT(pair.server_result.avg_ms, 0);
    EXPECT_GT(pair.server_result.avg_bps, 0);
  }
  EXPECT_FALSE(any_failed_);
  EXPECT_GE(result.elapsed_s, 2.0);
  ASSERT_EQ(round_times_.size(), 2U);
  for (const auto& time : round_times_) EXPECT_GE(time.count(), 1.0);
  EXPECT_EQ(launcher_.clean_ups, 0);
}

TEST_F(MeshEngineRun, SerialRunsOnePairARound) {
  const MeshResult result = run(local_plan(3, Schedule::kSerial));
  EXPECT_EQ(result.rounds, 6U);
  ASSERT_EQ(result.pairs.size(), 6U);
  for (const PairOutcome& pair : result.pairs) EXPECT_EQ(pair.error, "");
  EXPECT_GE(result.elapsed_s, 6.0);
}

TEST_F(MeshEngineRun, ANodeWhoseServerFailsFailsItsPairsAndTheRestAreMeasured) {
  launcher_.servers["b"] = shell("echo 'iperf3: no such device' >&2; exit 3");
  const MeshResult result = run(local_plan(3, Schedule::kRounds));
  ASSERT_EQ(result.pairs.size(), 6U);
  for (const PairOutcome& pair : result.pairs) {
    SCOPED_TRACE(std::to_string(pair.client) + " <- " + std::to_string(pair.server));
    if (pair.server == 1) {
      EXPECT_EQ(pair.error,
                "no server on b: ended before it announced its port: iperf3: no such device");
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
  launcher_.servers["b"] = shell("echo 'iperf3: no such device' >&2; exit 3");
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

TEST_F(MeshEngineRun, AServerWithoutAPortInTimeFailsItsPairs) {
  launcher_.servers["a"] = shell("exec sleep 60");
  MeshPlan plan = local_plan(2, Schedule::kRounds);
  // Room for the healthy server's start under a sanitizer on a loaded machine.
  plan.port_limit = std::chrono::seconds(4);
  const MeshResult result = run(std::move(plan));
  ASSERT_EQ(result.pairs.size(), 2U);
  EXPECT_EQ(result.pairs[0].error, "");  // a's client against b's server
  EXPECT_EQ(result.pairs[1].error, "no server on a: announced no port within 4 s");
}

TEST_F(MeshEngineRun, AClientThatDoesNotEndIsStoppedAtItsLimit) {
  launcher_.clients["b"] = shell("exec sleep 60");
  MeshPlan plan = local_plan(2, Schedule::kRounds);
  // Room for the healthy client's 1 s test under a sanitizer on a loaded machine.
  plan.client_limit = std::chrono::seconds(6);
  const MeshResult result = run(std::move(plan));
  ASSERT_EQ(result.pairs.size(), 2U);
  EXPECT_EQ(result.pairs[0].error, "");
  EXPECT_EQ(result.pairs[1].error, "the client did not end within 6 s");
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
      {"kill -9 $$", "ended with signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    launcher_.clients["b"] = shell(c.script);
    const MeshResult result = run(local_plan(2, Schedule::kRounds));
    ASSERT_EQ(result.pairs.size(), 2U);
    EXPECT_EQ(result.pairs[0].error, "");
    EXPECT_THAT(result.pairs[1].error, HasSubstr(c.error));
  }
}

// Interrupts `mesh` once its first round has been measured: the second has just begun then.
void interrupt_after_first_round(sys::EventLoop& loop, MeshEngine& mesh,
                                 std::optional<sys::EventLoop::Clock::time_point>& at) {
  loop.add_timer(sys::EventLoop::Clock::now() + std::chrono::milliseconds(20), [&loop, &mesh, &at] {
    if (mesh.round_times().empty()) {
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

TEST_F(MeshEngineRun, AnInterruptKeepsWhatWasMeasuredAndLeavesTheRestNotMeasured) {
  // d's server ignores SIGTERM, as a step that does not obey: it is killed after the grace.
  launcher_.servers["d"] = [](std::span<const std::string> command) {
    std::vector<std::string> argv{"/bin/sh", "-c", "trap '' TERM; exec \"$@\"", "sh"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  };
  MeshPlan plan = local_plan(4, Schedule::kRounds);
  std::optional<sys::EventLoop::Clock::time_point> interrupted_at;
  const MeshResult result = run(std::move(plan), [&](orvo::mesh::MeshEngine& mesh) {
    interrupt_after_first_round(loop_, mesh, interrupted_at);
  });
  ASSERT_TRUE(interrupted_at.has_value());
  const double stop_s =
      std::chrono::duration<double>(sys::EventLoop::Clock::now() - *interrupted_at).count();
  EXPECT_TRUE(interrupted_);
  // The grace, then the kill: within 2 s of the signal, whatever a step does.
  EXPECT_GE(stop_s, 0.9);
  EXPECT_LT(stop_s, 2.0);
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

TEST_F(MeshEngineRun, ASecondInterruptKillsTheStepsAtOnce) {
  launcher_.servers["b"] = [](std::span<const std::string> command) {
    std::vector<std::string> argv{"/bin/sh", "-c", "trap '' TERM; exec \"$@\"", "sh"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  };
  std::optional<sys::EventLoop::Clock::time_point> interrupted_at;
  const MeshResult result = run(local_plan(3, Schedule::kRounds), [&](MeshEngine& mesh) {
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
    const MeshOutcome outcome = run_mesh_with(launcher_, options, ORVO_BINARY,
                                              apps::mesh::benchmark_command_lines(), *signals_);
    EXPECT_EQ(outcome.status, 1);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->message(), c.error);
    EXPECT_EQ(launcher_.steps, 0);
  }
}

TEST_F(MeshEngineRun, AServersPortSplitOnItsWayIsTakenWhole) {
  // b's real server, its output relayed as srun may relay it: its first two bytes one by one,
  // the rest a while later.
  const orvo::testing::TempDir dir;
  const std::string relay = dir.file("relay");
  launcher_.servers["b"] = [relay](std::span<const std::string> command) {
    std::vector<std::string> argv{
        "/bin/sh", "-c",
        "mkfifo " + relay + " || exit 1; { dd bs=1 count=2 2>/dev/null; sleep 0.3; exec cat; } < " +
            relay + " & exec \"$@\" > " + relay,
        "sh"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  };
  MeshPlan plan = local_plan(2, Schedule::kRounds);
  plan.port_pause = std::chrono::seconds(3);
  const MeshResult result = run(std::move(plan));
  ASSERT_EQ(result.pairs.size(), 2U);
  for (const PairOutcome& pair : result.pairs) {
    SCOPED_TRACE(pair.server);
    EXPECT_EQ(pair.error, "");
    EXPECT_GT(pair.result.avg_bps, 0);
  }
}

TEST_F(MeshEngineRun, AStepThatWritesWithoutEndFailsAtTheBound) {
  // A string without end: JSON that is never a result, held as it comes.
  const std::string flood = "head -c 3000000 /dev/zero | tr '\\0' x";
  launcher_.clients["b"] = shell("printf '{\"min_bps\": \"'; " + flood);
  launcher_.servers["c"] = shell("printf '5201{\"min_bps\": \"'; " + flood + "; exec sleep 60");
  // The real servers start late, so that c has failed before the first round.
  for (const char* node : {"a", "b"}) {
    launcher_.servers[node] = [](std::span<const std::string> command) {
      std::vector<std::string> argv{"/bin/sh", "-c", "sleep 2; exec \"$@\"", "sh"};
      argv.insert(argv.end(), command.begin(), command.end());
      return argv;
    };
  }
  const MeshResult result = run(local_plan(3, Schedule::kRounds));
  ASSERT_EQ(result.pairs.size(), 6U);
  for (const PairOutcome& pair : result.pairs) {
    SCOPED_TRACE(std::to_string(pair.client) + " <- " + std::to_string(pair.server));
    if (pair.server == 2) {
      EXPECT_EQ(pair.error,
                "no server on c: wrote what is not a result: more than 1 MiB of output");
    } else if (pair.client == 1) {
      EXPECT_EQ(pair.error, "the client wrote what is not a result: more than 1 MiB of output");
    } else {
      EXPECT_EQ(pair.error, "");
    }
  }
}

// A result as orvo-benchmark writes it, with `max_bps` and `avg_ms` as given (JSON's text).
std::string result_text(const std::string& max_bps, const std::string& avg_ms) {
  return "{\"min_bps\": 1, \"max_bps\": " + max_bps +
         ", \"avg_bps\": 2, \"stdev_bps\": 0, \"min_ms\": 1, \"max_ms\": 3, \"avg_ms\": " + avg_ms +
         ", \"jitter_ms\": 0}";
}

// Two nodes whose steps are fakes: a's server and b's client, b's server and a's client, each
// server writing its result once its pair's client has begun (a file in `dir` says so).
void fake_two_nodes(LocalLauncher& launcher, const orvo::testing::TempDir& dir,
                    const std::map<std::string, std::string>& server_results,
                    const std::map<std::string, std::string>& client_results) {
  for (const auto& [node, peer] : std::map<std::string, std::string>{{"a", "b"}, {"b", "a"}}) {
    const std::string go = dir.file("go-" + node);
    launcher.servers[node] = shell("printf 5201; i=0; while [ ! -e " + go +
                                   " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; "
                                   "printf '%s' '" +
                                   server_results.at(node) + "'; exec sleep 60");
    launcher.clients[node] = shell("touch " + dir.file("go-" + peer) +
                                   "; sleep 0.2; printf '%s' '" + client_results.at(node) + "'");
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
       "the client's result is not a measurement: max_bps is +Inf"},
      {"the server's round trip too large for a double",
       {{"a", result_text("3", "-1e400")}, {"b", good}},
       {{"a", good}, {"b", good}},
       1,
       "the result of the server on a is not a measurement: avg_ms is -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const orvo::testing::TempDir dir;
    fake_two_nodes(launcher_, dir, c.servers, c.clients);
    const MeshResult result = run(local_plan(2, Schedule::kRounds));
    ASSERT_EQ(result.pairs.size(), 2U);
    const PairOutcome& measured = result.pairs[1 - c.failed];
    EXPECT_EQ(measured.error, "");
    EXPECT_EQ(measured.result.max_bps, 3);
    EXPECT_EQ(measured.server_result.avg_ms, 40);
    EXPECT_EQ(result.pairs[c.failed].error, c.error);
    EXPECT_TRUE(any_failed_);
    // The error names the figure; no cell shows it.
    const auto without_error = [&](std::string form) {
      for (std::size_t at = form.find(c.error); at != std::string::npos; at = form.find(c.error)) {
        form.erase(at, std::string_view(c.error).size());
      }
      return form;
    };
    const Expected<std::string> json = format_mesh_json(result);
    ASSERT_TRUE(json) << json.error().message();
    EXPECT_THAT(*json, HasSubstr(c.error));
    EXPECT_THAT(without_error(*json), Not(HasSubstr("Inf")));
    const std::string text = format_mesh_text(result);
    EXPECT_THAT(text, HasSubstr(c.error));
    EXPECT_THAT(without_error(text), Not(HasSubstr("Inf")));
    // The heatmap's cells and scale are its text elements; the error is in a tooltip.
    EXPECT_THAT(format_heatmap_svg(result), Not(ContainsRegex("Inf[^<]*</text>")));
  }
}

}  // namespace
}  // namespace orvo::mesh
