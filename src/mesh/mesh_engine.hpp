// The mesh's work on one event loop: an agent on every node, then the schedule's rounds, each
// pair's client result joined with its server's result of the same test, then the retries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "iperf/network_result.hpp"
#include "mesh/agent_protocol.hpp"
#include "mesh/agent_step.hpp"
#include "mesh/launcher.hpp"
#include "mesh/mesh_result.hpp"
#include "mesh/schedule.hpp"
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
  // For a round of retries after the schedule's: its number (from 1) and the pairs it tried
  // again; 0 for a round of the schedule.
  std::size_t retry_round = 0;
  std::size_t pairs_retried = 0;
};

// What a run measures and its bounds.
struct MeshPlan {
  // The agent's command line on the nodes (orvo-mesh's own path and its hidden agent command).
  std::vector<std::string> agent_command{};
  // The interface whose address on each node its server is reached at, as the agents found it;
  // empty: the nodes' addresses as given.
  std::string interface{};
  std::uint64_t duration = 5;
  Schedule schedule = Schedule::kRounds;
  std::vector<MeshNode> nodes{};
  std::vector<std::vector<Pair>> rounds{};  // the schedule's
  // How often a failed pair is measured again, in rounds of their own after the schedule's.
  std::uint64_t retries = 1;
  // An agent that has not said whether its server listens by then fails its node's pairs; the
  // same bound for every node's fresh server of a round.
  std::chrono::seconds port_limit{15};
  // A round's clients that have not reported by then fail their pairs: beyond the client's own
  // limit (the test's duration and 30 s), and the agent's, time to start and to end.
  std::chrono::seconds client_limit{60};
  // How long after a client's success its server's result may still come.
  std::chrono::seconds server_result_limit{10};
  // How long the agents are given to end once the run is over before their step is stopped.
  std::chrono::seconds end_limit{5};
  // Called on the loop's thread as each round has been measured, before the next one starts (the
  // rounds of retries too, after the schedule's); none after interrupt().
  std::function<void(const RoundProgress&)> on_round_end{};
};

// How long the agents' step is given to obey an interrupt's stop before it is killed: the run's
// partial result is printed within 2 s of the signal that interrupted it.
inline constexpr std::chrono::milliseconds kInterruptGrace{1000};

// The reason of a pair that an interrupt left without an outcome ("not measured: interrupted").
inline constexpr std::string_view kInterrupted = "interrupted";

// One run. Lives on the loop's thread; start() once, then run the loop: it stops once every
// round of the plan (and its retries) has been measured and the agents' step has ended, or after
// interrupt() once the step has ended. `signals` keeps SIGCHLD for the step's end on kernels
// without pidfd.
//
// Every node runs an agent, all of them the tasks of one job step (Launcher::on_every_node),
// driven through the step's standard input (see agent_protocol): one step, one local process and
// its pipes, whatever the number of nodes. Each round every node's agent starts a server of its
// own for that round, so that a server's result is proven its round's test's: one that comes late
// is of a round settled already and fills no other pair.
class MeshEngine {
 public:
  MeshEngine(sys::EventLoop& loop, Launcher& launcher, MeshPlan plan,
             const sys::SignalIntake& signals);
  ~MeshEngine();
  MeshEngine(const MeshEngine&) = delete;
  MeshEngine& operator=(const MeshEngine&) = delete;

  void start();

  // Stops the agents' step (SIGTERM, which srun passes on to them, and its group killed
  // kInterruptGrace later); the loop stops once it has ended. Nothing more is measured: the pairs
  // settled keep their outcomes, and every other pair of the plan (running now, or of a round not
  // begun) is not_measured(kInterrupted). Again while stopping, the step is killed now.
  void interrupt();

  [[nodiscard]] bool interrupted() const noexcept { return interrupted_; }
  // Whether the step had to be killed after it did not obey a stop: what it ran may be left.
  [[nodiscard]] bool killed_any() const noexcept { return killed_any_; }
  [[nodiscard]] bool any_failed() const;
  // Every pair settled, in the order first measured; after interrupt(), every pair of the plan.
  [[nodiscard]] MeshResult result() const;
  // The same, its pairs moved out: once the run is over, so that they are not held twice.
  [[nodiscard]] MeshResult take_result();

  // How long each round of the schedule took, from its servers' start to its last pair's result,
  // in the order run.
  [[nodiscard]] const std::vector<std::chrono::duration<double>>& round_times() const noexcept {
    return round_times_;
  }

 private:
  // What is known of one task of the step, by task number.
  struct Task {
    std::optional<std::size_t> node;  // the plan's node it runs on, once it has said hello
    std::optional<std::uint16_t> port;
    bool ready = false;          // its server for the current round listens
    bool ended = false;          // the step said it has ended, or it is of no use
    bool hello_counted = false;  // its hello came, or will not
  };
  // Where a pair of the current round is.
  enum class PairState { kWaiting, kClientDone, kSettled };
  // Where a pair is, beside its outcome: kept for every pair of the run (a matrix of a thousand
  // nodes holds a million), so small.
  struct PairTrack {
    PairState state = PairState::kWaiting;
    std::uint32_t slot = 0;  // its place in the round being measured, while it is
  };
  // The two ends of a pair of the round being measured, as they come.
  struct PairEnds {
    std::optional<agent::TestEnd> client{};
    std::optional<agent::TestEnd> server{};
  };
  enum class Phase { kHello, kServe, kRun, kEnding };

  void start_step();
  void send(const agent::Command& command);
  void on_message(std::size_t task, Expected<agent::Message> message);
  void on_task_end(const EndedTask& ended, const std::string& why);
  void on_step_end(const sys::ProcessEnd& end);
  void on_hello(std::size_t task, const agent::HelloMessage& hello);
  void on_ready(std::size_t task, const agent::ReadyMessage& ready);
  void on_client(std::size_t task, const agent::TestEnd& end);
  void on_server(std::size_t task, const agent::TestEnd& end);
  // A task of no more use: its node's failure is "its agent <what>", and its pairs of the round
  // fail with "the agent on <node> <what>".
  void fail_task(std::size_t task, const std::string& what);
  void end_hello();
  void next_round();
  void begin_round(std::vector<std::size_t> pair_indices);
  [[nodiscard]] std::vector<std::size_t> round_of_retries() const;
  [[nodiscard]] bool agent_alive(std::size_t node) const;
  [[nodiscard]] bool server_usable(std::size_t node) const;
  void maybe_run_round();
  void run_round();
  void settle(std::size_t index, std::string error);
  void mark_settled(std::size_t index);
  [[nodiscard]] MeshResult result_without_pairs() const;
  void watch_server_results();
  void finish_pair(std::size_t index);
  void maybe_end_round();
  void report_round();
  void leave_unmeasured();
  void end_agents();
  void cancel_timer(std::optional<sys::EventLoop::Id>& timer);
  [[nodiscard]] std::string node_name(std::size_t node) const { return plan_.nodes[node].name; }
  void maybe_finish();

  sys::EventLoop& loop_;
  Launcher& launcher_;
  MeshPlan plan_;
  std::unique_ptr<AgentStep> step_;
  std::vector<Task> tasks_;
  std::vector<std::optional<std::size_t>> task_of_node_;
  std::unordered_map<std::string, std::size_t> node_index_;
  // The pair of the round being measured whose client (server) runs on a node, by node.
  std::vector<std::optional<std::size_t>> client_pair_of_node_;
  std::vector<std::optional<std::size_t>> server_pair_of_node_;
  std::vector<std::string> node_failure_;  // why a node has no agent or server at all
  std::vector<PairOutcome> outcomes_;      // every pair's, in the order first measured
  std::vector<PairTrack> tracks_;          // theirs
  std::vector<std::size_t> current_;       // the pairs of the round being measured
  std::vector<PairEnds> ends_;             // theirs, by slot
  std::size_t unsettled_ = 0;              // of the round's pairs
  std::size_t unready_ = 0;  // of its unsettled pairs, those whose server is not ready
  // The round's clients that succeeded, by when their server's result is due: every pair's limit
  // is the same, so they fall due in the order they came, under one timer.
  std::deque<std::pair<sys::EventLoop::Clock::time_point, std::size_t>> server_due_;
  std::optional<sys::EventLoop::Id> server_due_timer_;
  Phase phase_ = Phase::kHello;
  std::uint64_t round_number_ = 0;  // of the protocol: rounds and retries alike
  std::size_t plan_round_ = 0;      // the plan's rounds begun or left unmeasured
  std::size_t rounds_run_ = 0;      // the plan's rounds begun
  bool in_retries_ = false;
  bool round_active_ = false;
  std::size_t hellos_ = 0;
  std::optional<sys::EventLoop::Id> phase_timer_;
  std::optional<sys::EventLoop::Id> end_timer_;
  std::size_t pairs_total_ = 0;   // the plan's
  std::size_t pairs_failed_ = 0;  // of the pairs settled, by their last try
  std::size_t retry_rounds_ = 0;
  std::vector<std::chrono::duration<double>> round_times_;
  sys::EventLoop::Clock::time_point round_started_at_{};
  sys::EventLoop::Clock::time_point started_at_{};
  sys::EventLoop::Clock::time_point measured_at_{};
  bool launching_ = false;
  bool interrupted_ = false;
  bool killed_any_ = false;
  bool step_ended_ = false;
  bool finished_ = false;
};

}  // namespace orvo::mesh
