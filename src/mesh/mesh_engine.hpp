// The mesh's work on one event loop: a server step on every node, then the schedule's rounds of
// client steps, each pair's client result joined with its server's result of the same test.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "iperf/network_result.hpp"
#include "mesh/benchmark_command_lines.hpp"
#include "mesh/launcher.hpp"
#include "mesh/mesh_result.hpp"
#include "mesh/result_stream.hpp"
#include "mesh/schedule.hpp"
#include "mesh/step.hpp"
#include "sys/event_loop.hpp"
#include "sys/signal_intake.hpp"

namespace orvo::mesh {

// Where a run is once a round has been measured.
struct RoundProgress {
  std::size_t round = 0;           // the rounds measured so far, this one included
  std::size_t rounds = 0;          // the plan's
  std::size_t pairs_measured = 0;  // the pairs whose outcome is known, failed ones included
  std::size_t pairs_failed = 0;
  std::size_t pairs = 0;  // the plan's
  // The rounds still to come times the mean time of those measured; none after the last.
  std::optional<std::chrono::duration<double>> time_left{};
};

// What a run measures and its bounds.
struct MeshPlan {
  std::string benchmark{};                // orvo-benchmark's path on the nodes
  BenchmarkCommandLines command_lines{};  // both set
  std::uint64_t duration = 5;
  Schedule schedule = Schedule::kRounds;
  std::vector<MeshNode> nodes{};
  std::vector<std::vector<Pair>> rounds{};  // the schedule's
  // A server that has not announced its port by then fails its node's pairs.
  std::chrono::seconds port_limit{15};
  // How long the output pauses after digits of a port that could go on before they are taken
  // as the whole port (a port the server wrote in one piece may come in two).
  std::chrono::milliseconds port_pause{100};
  // A client step still running then is stopped: beyond the client's own limit (the test's
  // duration and 30 s), time for the step to start and to end.
  std::chrono::seconds client_limit{50};
  // How long after a client's success its server's result may still come.
  std::chrono::seconds server_result_limit{10};
  // How long after a client's failure a result of its server is waited for, so that it is not
  // taken for the next test's.
  std::chrono::milliseconds drain_limit{2000};
  // Called on the loop's thread as each round has been measured, before the next one starts;
  // none after interrupt().
  std::function<void(const RoundProgress&)> on_round_end{};
};

// How long the steps are given to obey an interrupt's stop before they are killed: the run's
// partial result is printed within 2 s of the signal that interrupted it.
inline constexpr std::chrono::milliseconds kInterruptGrace{1000};

// The reason of a pair that an interrupt left without an outcome ("not measured: interrupted").
inline constexpr std::string_view kInterrupted = "interrupted";

// One run. Lives on the loop's thread; start() once, then run the loop: it stops once every
// round of the plan has been measured and every server step has ended, or after interrupt() once
// every step has ended. `signals` keeps SIGCHLD for the steps' ends on kernels without pidfd.
class MeshEngine {
 public:
  MeshEngine(sys::EventLoop& loop, Launcher& launcher, MeshPlan plan,
             const sys::SignalIntake& signals);
  ~MeshEngine();
  MeshEngine(const MeshEngine&) = delete;
  MeshEngine& operator=(const MeshEngine&) = delete;

  void start();

  // Stops every step, servers and clients (SIGTERM, which srun passes on to them, and the group
  // killed kInterruptGrace later); the loop stops once they have all ended. Nothing more is
  // measured: the pairs settled keep their outcomes, and every other pair of the plan (running
  // now, or of a round not begun) is not_measured(kInterrupted). Again while stopping, every
  // step still there is killed now.
  void interrupt();

  [[nodiscard]] bool interrupted() const noexcept { return interrupted_; }
  // Whether a step had to be killed after it did not obey a stop: what it ran may be left.
  [[nodiscard]] bool killed_any() const noexcept { return killed_any_; }
  [[nodiscard]] bool any_failed() const;
  // Every pair settled, in the order measured; after interrupt(), every pair of the plan.
  [[nodiscard]] MeshResult result() const;

  // How long each round of the schedule took, from its first client's start to its last pair's
  // result, in the order run.
  [[nodiscard]] const std::vector<std::chrono::duration<double>>& round_times() const noexcept {
    return round_times_;
  }

 private:
  struct Server {
    std::unique_ptr<Step> step;
    std::unique_ptr<ResultStream> stream;
    std::string failure;  // why its pairs fail ("announced no port within 15 s"), once it has
    std::optional<std::size_t> current_pair;
    std::optional<sys::EventLoop::Id> port_pause_timer;
  };
  // Where a pair's client is. kClientRunning -> kClientStopping (past plan.client_limit) ->
  // kClientDone (ended, or never started) -> kSettled (the outcome is set, once the server's side
  // is known too); a pair that cannot start settles at once.
  enum class PairState { kClientRunning, kClientStopping, kClientDone, kSettled };
  // The server's side of a pair's test once it is known: its result, or none.
  struct ServerSide {
    std::optional<iperf::NetworkResult> result;
  };
  struct PairRun {
    PairOutcome outcome{};
    std::unique_ptr<Step> step{};
    std::unique_ptr<ResultStream> client_stream{};
    std::optional<iperf::NetworkResult> client_result{};
    std::optional<ServerSide> server_side{};
    std::string client_error{};
    std::optional<sys::EventLoop::Id> limit_timer{};
    std::optional<sys::EventLoop::Id> server_timer{};
    PairState state = PairState::kClientRunning;
  };

  [[nodiscard]] std::vector<std::string> server_command() const;
  void start_server(std::size_t node);
  [[nodiscard]] bool server_usable(std::size_t node) const;
  void fail_server(std::size_t node, std::string why);
  void on_server_output(std::size_t node, std::string_view bytes);
  void on_server_end(std::size_t node, const StepEnd& end);
  void maybe_begin_rounds();
  void next_round();
  void start_client(std::size_t index);
  void on_client_end(std::size_t index, const StepEnd& end);
  void resolve_server_side(std::size_t index, std::optional<iperf::NetworkResult> result);
  void settle(std::size_t index, std::string error);
  void finish_pair(std::size_t index);
  void maybe_next_round();
  void report_round();
  void retire_steps();
  void leave_unmeasured();
  void kill_steps();
  void stop_servers();
  [[nodiscard]] bool all_steps_ended() const;
  void watch_ends();
  void check_ends();
  void maybe_finish();

  sys::EventLoop& loop_;
  Launcher& launcher_;
  MeshPlan plan_;
  std::vector<Server> servers_;
  std::vector<PairRun> pairs_;
  std::vector<std::size_t> running_;  // the pairs of the round being measured
  std::vector<std::unique_ptr<Step>> retired_;
  std::optional<sys::EventLoop::Id> retire_timer_;
  std::optional<sys::EventLoop::Id> port_timer_;
  std::optional<sys::EventLoop::Id> end_check_timer_;
  std::size_t round_index_ = 0;
  std::size_t rounds_run_ = 0;
  std::size_t pairs_total_ = 0;   // the plan's
  std::size_t pairs_failed_ = 0;  // of the rounds measured
  std::vector<std::chrono::duration<double>> round_times_;
  sys::EventLoop::Clock::time_point round_started_at_{};
  sys::EventLoop::Clock::time_point started_at_{};
  sys::EventLoop::Clock::time_point measured_at_{};
  bool begun_ = false;
  bool launching_ = false;
  bool stopping_servers_ = false;
  bool interrupted_ = false;
  bool killed_any_ = false;
  bool finished_ = false;
};

}  // namespace orvo::mesh
