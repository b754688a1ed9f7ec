// The mesh on one event loop: the agents' one step, then the schedule's rounds, each pair's two
// results joined, then the retries, then the matrix.
#include "mesh/mesh_engine.hpp"

#include <algorithm>
#include <cassert>
#include <unordered_map>
#include <utility>

#include "mesh/round_plan.hpp"
#include "sys/exit_status.hpp"

namespace orvo::mesh {
namespace {

using Clock = sys::EventLoop::Clock;

// How long the step is given to obey a stop once the agents were told to end and did not.
constexpr std::chrono::milliseconds kEndGrace{2000};

// How much longer than the agents' own limits (the plan's port limit for a server's start) the
// run waits for their word: an agent's own failure, with its cause, comes first.
constexpr std::chrono::seconds kAgentMargin{5};

// Formats a whole number of seconds with its unit, as the run's error texts show limits: a 20 s
// limit gives "20 s".
std::string seconds_text(std::chrono::seconds limit) {
  return std::to_string(limit.count()) + " s";
}

}  // namespace

// Every per-node table gets one entry per plan node, and tasks_ as many entries, because the step
// is started with one task per node. Task numbers index tasks_, and node numbers index the other
// tables.
MeshEngine::MeshEngine(sys::EventLoop& loop, Launcher& launcher, MeshPlan plan,
                       const sys::SignalIntake& /*signals*/)
    : loop_(loop), launcher_(launcher), plan_(std::move(plan)) {
  const std::size_t nodes = plan_.nodes.size();
  tasks_.resize(nodes);
  task_of_node_.resize(nodes);
  node_failure_.resize(nodes);
  client_pair_of_node_.resize(nodes);
  server_pair_of_node_.resize(nodes);
  for (std::size_t node = 0; node < nodes; ++node)
    node_index_.emplace(plan_.nodes[node].name, node);
  // The plan's pair count is summed over its rounds so that outcomes_ and tracks_ are sized once,
  // with no regrowth, for a matrix that may hold a million pairs.
  for (const std::vector<Pair>& round : plan_.rounds) pairs_total_ += round.size();
  outcomes_.reserve(pairs_total_);
  tracks_.reserve(pairs_total_);
}

MeshEngine::~MeshEngine() = default;

// The start time is taken before the step is launched, so the elapsed time in the result includes
// the launch.
void MeshEngine::start() {
  started_at_ = Clock::now();
  start_step();
  // Everything happens on the loop, the end of a run that could not begin too.
  const auto hellos_by = step_ ? Clock::now() + plan_.port_limit + kAgentMargin : Clock::now();
  phase_timer_ = loop_.add_timer(hellos_by, [this] {
    // The id is dropped before end_hello, so its cancel_timer does not cancel a timer that has
    // already fired.
    phase_timer_.reset();
    end_hello();
  });
}

void MeshEngine::start_step() {
  std::vector<std::string> names;
  names.reserve(plan_.nodes.size());
  for (const MeshNode& node : plan_.nodes) names.push_back(node.name);
  // One command line runs the agent on every node named, all as tasks of a single step.
  const std::vector<std::string> argv = launcher_.on_every_node(names, plan_.agent_command);
  Expected<std::unique_ptr<AgentStep>> started =
      AgentStep::start(loop_, argv, plan_.nodes.size(),
                       {.on_message =
                            [this](std::size_t task, Expected<agent::Message> message) {
                              on_message(task, std::move(message));
                            },
                        .on_task_end = [this](const EndedTask& ended,
                                              const std::string& why) { on_task_end(ended, why); },
                        .on_end = [this](const sys::ProcessEnd& end) { on_step_end(end); }});
  // If the agents cannot be started, the step counts as ended, so maybe_finish can stop the loop.
  // Every node then carries the same launch error in its failure.
  if (!started) {
    step_ended_ = true;
    const std::string why = "failed to start the agents: " + started.error().message();
    for (std::string& failure : node_failure_) failure = why;
    return;
  }
  step_ = std::move(*started);
}

// Commands are dropped when no step was started.
void MeshEngine::send(const agent::Command& command) {
  if (step_) step_->send(command);
}

// The id is cleared whether or not a timer was set, so a later cancel never reaches an id the loop
// may have reused.
void MeshEngine::cancel_timer(std::optional<sys::EventLoop::Id>& timer) {
  if (timer) loop_.cancel(*timer);
  timer.reset();
}

void MeshEngine::on_message(std::size_t task, Expected<agent::Message> message) {
  // Task numbers beyond the table are ignored. After an interrupt, every message is ignored so
  // that no settled outcome changes.
  if (task >= tasks_.size() || interrupted_) return;
  // A line that does not parse as a message makes its task of no further use, as if it had ended.
  if (!message) {
    fail_task(task, "wrote what is not a message: " + message.error().message());
    return;
  }
  // Each message kind goes to its own handler. The last branch takes whatever is neither hello,
  // ready nor client, which is the server's test end.
  std::visit(
      [&](const auto& said) {
        using Said = std::decay_t<decltype(said)>;
        if constexpr (std::is_same_v<Said, agent::HelloMessage>) {
          on_hello(task, said);
        } else if constexpr (std::is_same_v<Said, agent::ReadyMessage>) {
          on_ready(task, said);
        } else if constexpr (std::is_same_v<Said, agent::ClientMessage>) {
          on_client(task, said);
        } else {
          on_server(task, said);
        }
      },
      *message);
}

void MeshEngine::on_task_end(const EndedTask& ended, const std::string& why) {
  // A task whose end was already handled, by a bad message or a refused hello, is not failed
  // twice.
  Task& task = tasks_[ended.task];
  if (task.ended) return;
  if (!task.node) {
    // A task that ended before its hello: its node is the one the launcher names, if it has no
    // task yet.
    if (auto node = node_index_.find(ended.node);
        node != node_index_.end() && !task_of_node_[node->second]) {
      task.node = node->second;
      task_of_node_[node->second] = ended.task;
    }
  }
  fail_task(ended.task, "ended: " + why);
}

void MeshEngine::fail_task(std::size_t task_number, const std::string& what) {
  Task& task = tasks_[task_number];
  task.ended = true;
  // A nodeless task has no failure or pairs to record. Its node, if any, gets "said nothing" in
  // end_hello.
  if (!task.node) return;  // its node is found without a hello, once the hellos are over
  const std::size_t node = *task.node;
  // The first cause is kept: a node's failure, once set, is never overwritten here.
  if (node_failure_[node].empty()) node_failure_[node] = "its agent " + what;
  task.port.reset();
  // During the hello phase no round is running. The task only has to be counted, so the phase can
  // end once every task has been accounted for.
  if (phase_ == Phase::kHello) {
    // Its hello will not come: it counts as said.
    if (!task.hello_counted) {
      task.hello_counted = true;
      if (++hellos_ == tasks_.size()) end_hello();
    }
    return;
  }
  if (!round_active_) return;
  const std::string cause = "the agent on " + node_name(node) + " " + what;
  // launching_ keeps the two settles from ending the round halfway. The round is then run or ended
  // once, after both.
  launching_ = true;
  // The node's pair as client and its pair as server both fail; either may be missing, and a pair
  // already settled keeps its outcome.
  for (const auto& pair : {client_pair_of_node_[node], server_pair_of_node_[node]}) {
    if (pair && tracks_[*pair].state != PairState::kSettled) settle(*pair, cause);
  }
  launching_ = false;
  maybe_run_round();
  maybe_end_round();
}

void MeshEngine::on_hello(std::size_t task_number, const agent::HelloMessage& hello) {
  Task& task = tasks_[task_number];
  // A late hello, or a task's second hello, is ignored.
  if (phase_ != Phase::kHello || task.hello_counted) return;
  const auto node = node_index_.find(hello.node);
  // A hello naming an unknown node, or a node already claimed by an earlier hello, leaves this
  // task unused. The node keeps the task that claimed it first.
  if (node == node_index_.end() || task_of_node_[node->second]) {
    // Its node cannot be told: it counts as said, and the node it should have been has none.
    task.ended = true;
    task.hello_counted = true;
    if (++hellos_ == tasks_.size()) end_hello();
    return;
  }
  task.node = node->second;
  task_of_node_[node->second] = task_number;
  task.port = hello.port;
  // An address found by the agent replaces the plan's address for the node, and the result records
  // which interface it came from.
  if (!hello.address.empty()) {
    MeshNode& named = plan_.nodes[node->second];
    named.address = hello.address;
    named.address_from = "interface " + plan_.interface;
  }
  // An agent with no port has no server, so every pair served by this node fails with this reason.
  if (!hello.port) {
    node_failure_[node->second] = hello.down.empty() ? "no server" : hello.down;
  }
  task.hello_counted = true;
  if (++hellos_ == tasks_.size()) end_hello();
}

void MeshEngine::end_hello() {
  // end_hello can be reached from the deadline timer and from the last hello count; only the first
  // call acts.
  if (phase_ != Phase::kHello) return;
  cancel_timer(phase_timer_);
  phase_ = Phase::kServe;
  agent::PeersCommand peers;
  // The peer list is indexed by task number. Entries stay empty for tasks whose node has no usable
  // server.
  peers.servers.resize(tasks_.size());
  for (std::size_t node = 0; node < plan_.nodes.size(); ++node) {
    const std::optional<std::size_t> task = task_of_node_[node];
    if (!task) {
      if (node_failure_[node].empty()) {
        node_failure_[node] =
            "its agent said nothing within " + seconds_text(plan_.port_limit + kAgentMargin);
      }
      continue;
    }
    // Only a node with a port and no failure is announced as a server.
    if (tasks_[*task].port && node_failure_[node].empty()) {
      peers.servers[*task] =
          agent::ServerAddress{.address = plan_.nodes[node].address, .port = *tasks_[*task].port};
    }
  }
  send(peers);
  next_round();
}

// A node's agent counts as alive when a task holds the node and that task has not ended.
bool MeshEngine::agent_alive(std::size_t node) const {
  const std::optional<std::size_t> task = task_of_node_[node];
  return task && !tasks_[*task].ended;
}

bool MeshEngine::server_usable(std::size_t node) const {
  const std::optional<std::size_t> task = task_of_node_[node];
  // The task is dereferenced only after agent_alive has confirmed it exists.
  return agent_alive(node) && tasks_[*task].port && node_failure_[node].empty();
}

// Rounds follow a fixed order: the plan's rounds one by one, then rounds of retries until none is
// left, then the end of the agents.
void MeshEngine::next_round() {
  if (interrupted_ || phase_ == Phase::kEnding) return;
  if (plan_round_ < plan_.rounds.size()) {
    const std::vector<Pair>& round = plan_.rounds[plan_round_++];
    std::vector<std::size_t> indices;
    indices.reserve(round.size());
    for (const Pair& pair : round) {
      // A pair's outcome index is its place in first-measured order. Retries reuse the same index.
      indices.push_back(outcomes_.size());
      outcomes_.push_back({.client = pair.client, .server = pair.server, .tries = 0});
      tracks_.emplace_back();
    }
    in_retries_ = false;
    ++rounds_run_;
    begin_round(std::move(indices));
    return;
  }
  std::vector<std::size_t> retries = round_of_retries();
  if (!retries.empty()) {
    in_retries_ = true;
    begin_round(std::move(retries));
    return;
  }
  measured_at_ = Clock::now();
  end_agents();
}

std::vector<std::size_t> MeshEngine::round_of_retries() const {
  // The failed pairs that another test may mend, as many as can run at once: each node sends
  // once and receives once a round.
  std::vector<bool> client_taken(plan_.nodes.size());
  std::vector<bool> server_taken(plan_.nodes.size());
  std::vector<std::size_t> round;
  for (std::size_t index = 0; index < outcomes_.size(); ++index) {
    const PairOutcome& outcome = outcomes_[index];
    // A pair is retried only if it failed after a real test (tries above 0) and has tries left.
    // With retries = 1, a first failure (tries 1) qualifies; the retry makes tries 2, which is
    // past the limit. Pairs that collide on a node, or whose agent or server is gone, wait for a
    // later round or are never retried.
    if (!outcome.failed() || outcome.not_measured || outcome.tries == 0 ||
        outcome.tries > plan_.retries || client_taken[outcome.client] ||
        server_taken[outcome.server] || !agent_alive(outcome.client) ||
        !server_usable(outcome.server)) {
      continue;
    }
    client_taken[outcome.client] = true;
    server_taken[outcome.server] = true;
    round.push_back(index);
  }
  return round;
}

void MeshEngine::begin_round(std::vector<std::size_t> indices) {
  // Retries get round numbers too, so each message carries the number of the exact round it
  // belongs to.
  ++round_number_;
  round_started_at_ = Clock::now();
  current_ = std::move(indices);
  phase_ = Phase::kServe;
  round_active_ = true;
  launching_ = true;
  // Every server is new each round, so readiness from the last round no longer counts.
  for (Task& task : tasks_) task.ready = false;
  ends_.assign(current_.size(), PairEnds{});
  // Both counts start at the round's size. mark_settled decrements them, and on_ready decrements
  // unready_.
  unsettled_ = current_.size();
  unready_ = current_.size();
  for (std::size_t slot = 0; slot < current_.size(); ++slot) {
    const std::size_t index = current_[slot];
    PairTrack& track = tracks_[index];
    PairOutcome& outcome = outcomes_[index];
    track.state = PairState::kWaiting;
    track.slot = static_cast<std::uint32_t>(slot);
    const std::size_t client = outcome.client;
    const std::size_t server = outcome.server;
    client_pair_of_node_[client] = index;
    server_pair_of_node_[server] = index;
    // The server is checked first, so a pair lacking both its server and its client's agent
    // reports the server's reason.
    if (!server_usable(server)) {
      settle(index, no_server_error(node_name(server)));
    } else if (!agent_alive(client)) {
      settle(index, "no agent on " + node_name(client) + ": " + node_failure_[client]);
    } else {
      // tries counts only tests actually attempted. A pair settled here keeps its count, so on a
      // first round it stays at 0 and is never retried.
      ++outcome.tries;
    }
  }
  launching_ = false;
  // When every pair failed before a test, the round ends without any serve command.
  if (unsettled_ == 0) {
    maybe_end_round();
    return;
  }
  send(agent::ServeCommand{.round = round_number_});
  // At the deadline, pairs still waiting for their server fail. The rest run without waiting
  // further.
  phase_timer_ = loop_.add_timer(Clock::now() + plan_.port_limit + kAgentMargin, [this] {
    phase_timer_.reset();
    launching_ = true;
    for (const std::size_t index : current_) {
      PairTrack& track = tracks_[index];
      PairOutcome& outcome = outcomes_[index];
      const std::size_t server = outcome.server;
      // A pair still unsettled here passed server_usable in this round, so its server node has a
      // task.
      if (track.state != PairState::kSettled && !tasks_[*task_of_node_[server]].ready) {
        settle(index, "the server on " + node_name(server) + " did not listen within " +
                          seconds_text(plan_.port_limit + kAgentMargin));
      }
    }
    launching_ = false;
    run_round();
  });
  // This runs the round at once if no server is left to wait for.
  maybe_run_round();
}

void MeshEngine::on_ready(std::size_t task_number, const agent::ReadyMessage& ready) {
  Task& task = tasks_[task_number];
  // Readiness for another round, outside the serve phase, or from a nodeless task, is ignored.
  if (phase_ != Phase::kServe || ready.round != round_number_ || !task.node) return;
  const std::optional<std::size_t> pair = server_pair_of_node_[*task.node];
  if (!ready.down.empty()) {
    if (pair && tracks_[*pair].state != PairState::kSettled) {
      settle(*pair, "the server on " + node_name(*task.node) + ": " + ready.down);
    }
  } else if (!task.ready) {
    task.ready = true;
    // unready_ counts pairs, not servers. It drops only while this server's pair is still open,
    // because mark_settled already decremented it for a pair settled while its server was unready.
    if (pair && tracks_[*pair].state != PairState::kSettled) --unready_;
  }
  maybe_run_round();
}

void MeshEngine::maybe_run_round() {
  // During a loop of settles, running is deferred until the caller clears launching_ and asks
  // again.
  if (!round_active_ || phase_ != Phase::kServe || launching_) return;
  if (unready_ == 0) run_round();
}

void MeshEngine::run_round() {
  if (!round_active_ || phase_ != Phase::kServe) return;
  cancel_timer(phase_timer_);
  phase_ = Phase::kRun;
  std::vector<Pair> pairs;
  for (const std::size_t index : current_) {
    const PairTrack& track = tracks_[index];
    const PairOutcome& outcome = outcomes_[index];
    if (track.state == PairState::kSettled) continue;
    // The run command names tasks, not nodes, since the agents know each other by task number.
    pairs.push_back(
        {.client = *task_of_node_[outcome.client], .server = *task_of_node_[outcome.server]});
  }
  if (pairs.empty()) {
    maybe_end_round();
    return;
  }
  send(run_command(round_number_, plan_.duration, std::move(pairs), tasks_.size()));
  // This timer covers only pairs still waiting for their client. Clients that have reported are
  // watched through server_due_.
  phase_timer_ = loop_.add_timer(Clock::now() + plan_.client_limit, [this] {
    phase_timer_.reset();
    launching_ = true;
    for (const std::size_t index : current_) {
      PairTrack& track = tracks_[index];
      PairOutcome& outcome = outcomes_[index];
      if (track.state == PairState::kWaiting) {
        settle(index, "no word from the client on " + node_name(outcome.client) + " within " +
                          seconds_text(plan_.client_limit));
      }
    }
    launching_ = false;
    maybe_end_round();
  });
}

void MeshEngine::on_client(std::size_t task_number, const agent::TestEnd& end) {
  const Task& task = tasks_[task_number];
  if (phase_ != Phase::kRun || end.round != round_number_ || !task.node) return;
  const std::optional<std::size_t> index = client_pair_of_node_[*task.node];
  if (!index) return;
  PairTrack& track = tracks_[*index];
  // A client end for a pair that is already settled, or a duplicate, is ignored.
  if (track.state != PairState::kWaiting) return;
  PairEnds& ends = ends_[track.slot];
  ends.client = end;
  track.state = PairState::kClientDone;
  // A client that failed needs no server's side: its pair has failed whatever that says.
  if (ends.server || !side_failure(end).empty()) {
    finish_pair(*index);
    return;
  }
  // All entries share one limit, so appending keeps the deque sorted by due time.
  server_due_.emplace_back(Clock::now() + plan_.server_result_limit, *index);
  // One timer serves the whole deque. It is armed only if none is pending.
  if (!server_due_timer_) watch_server_results();
}

void MeshEngine::watch_server_results() {
  if (server_due_.empty()) return;
  // The timer fires at the earliest due time. After handling the entries due by then, it re-arms
  // for the next one.
  server_due_timer_ = loop_.add_timer(server_due_.front().first, [this] {
    server_due_timer_.reset();
    const Clock::time_point now = Clock::now();
    launching_ = true;
    while (!server_due_.empty() && server_due_.front().first <= now) {
      const std::size_t index = server_due_.front().second;
      server_due_.pop_front();
      // A pair settled since, by its server's result or otherwise, is due nothing.
      if (tracks_[index].state != PairState::kClientDone) continue;
      settle(index, "no result from the server on " + node_name(outcomes_[index].server) +
                        " within " + seconds_text(plan_.server_result_limit));
    }
    launching_ = false;
    watch_server_results();
    maybe_end_round();
  });
}

void MeshEngine::on_server(std::size_t task_number, const agent::TestEnd& end) {
  const Task& task = tasks_[task_number];
  // Only the server of this round: one of a round settled already belongs to no pair.
  if (phase_ != Phase::kRun || end.round != round_number_ || !task.node) return;
  const std::optional<std::size_t> index = server_pair_of_node_[*task.node];
  if (!index) return;
  PairTrack& track = tracks_[*index];
  PairEnds& ends = ends_[track.slot];
  // A server end that arrives after its pair settled, or a second one, is dropped.
  if (track.state == PairState::kSettled || ends.server) return;
  ends.server = end;
  // A server end that arrives before its client's waits in ends_ until on_client joins them.
  if (track.state == PairState::kClientDone) finish_pair(*index);
}

// A settled failure never keeps partial results: only the error describes it.
void MeshEngine::settle(std::size_t index, std::string error) {
  PairOutcome& outcome = outcomes_[index];
  outcome.error = std::move(error);
  outcome.result = {};
  outcome.server_result = {};
  mark_settled(index);
  maybe_end_round();
}

// Settling is idempotent, so the counts are never decremented twice for one pair.
void MeshEngine::mark_settled(std::size_t index) {
  PairTrack& track = tracks_[index];
  PairOutcome& outcome = outcomes_[index];
  if (track.state == PairState::kSettled) return;
  // A pair settled during the serve phase while its server was unready no longer counts among
  // those holding up the run.
  if (phase_ == Phase::kServe && !tasks_[*task_of_node_[outcome.server]].ready) {
    --unready_;
  }
  --unsettled_;
  track.state = PairState::kSettled;
}

void MeshEngine::finish_pair(std::size_t index) {
  PairTrack& track = tracks_[index];
  PairOutcome& outcome = outcomes_[index];
  const PairEnds& ends = ends_[track.slot];
  // The client's and server's ends are joined. A join that fails settles the pair with the join's
  // message.
  std::expected<JoinedResults, std::string> joined =
      join_sides(*ends.client, *ends.server, node_name(outcome.server));
  if (!joined) {
    settle(index, std::move(joined.error()));
    return;
  }
  outcome.error.clear();
  outcome.result = std::move(joined->result);
  outcome.server_result = std::move(joined->server_result);
  mark_settled(index);
  maybe_end_round();
}

void MeshEngine::maybe_end_round() {
  // The round ends only after every pair has settled, and never in the middle of a settle loop or
  // after an interrupt.
  if (!round_active_ || launching_ || interrupted_ || unsettled_ > 0) return;
  cancel_timer(phase_timer_);
  cancel_timer(server_due_timer_);
  server_due_.clear();
  ends_.clear();
  for (const std::size_t index : current_) {
    const PairOutcome& outcome = outcomes_[index];
    // Clearing the node-to-pair maps makes any late message from this round match no pair.
    client_pair_of_node_[outcome.client].reset();
    server_pair_of_node_[outcome.server].reset();
  }
  // Only the schedule's rounds are timed, so the estimate of time left ignores retries.
  if (!in_retries_) round_times_.emplace_back(Clock::now() - round_started_at_);
  report_round();
  current_.clear();
  round_active_ = false;
  phase_ = Phase::kServe;
  // The next round starts from the loop, not from inside the handler that ended this one.
  loop_.add_timer(Clock::now(), [this] { next_round(); });
}

void MeshEngine::report_round() {
  // The round's pairs only, so that a large matrix costs no more a round than its pairs. A
  // retry's pair was counted failed already: it counts no more once its new try measured it.
  const auto failed = static_cast<std::size_t>(std::ranges::count_if(
      current_, [this](std::size_t index) { return outcomes_[index].failed(); }));
  if (in_retries_) {
    // A retry that now succeeds leaves the failed count. For example, three pairs retried with one
    // still failing lower it by 2.
    pairs_failed_ -= current_.size() - failed;
    ++retry_rounds_;
  } else {
    pairs_failed_ += failed;
  }
  if (!plan_.on_round_end) return;
  RoundProgress progress{.round = rounds_run_,
                         .rounds = plan_.rounds.size(),
                         .pairs_measured = outcomes_.size(),
                         .pairs_failed = pairs_failed_,
                         .pairs = pairs_total_};
  if (in_retries_) {
    progress.retry_round = retry_rounds_;
    progress.pairs_retried = current_.size();
  } else if (plan_round_ < plan_.rounds.size()) {
    std::chrono::duration<double> total{0};
    for (const auto& time : round_times_) total += time;
    // The estimate is the mean round time times the rounds left. Rounds of 6 s and 8 s with 3
    // still to come give 7 × 3 = 21 s. The list is not empty, because this round was just
    // recorded.
    progress.time_left = total / static_cast<double>(round_times_.size()) *
                         static_cast<double>(plan_.rounds.size() - plan_round_);
  }
  plan_.on_round_end(progress);
}

void MeshEngine::end_agents() {
  phase_ = Phase::kEnding;
  cancel_timer(phase_timer_);
  // A step that has ended, or was never started, has nothing left to close.
  if (step_ && !step_ended_) {
    // The end of their standard input ends the agents, once what was sent is written.
    step_->end_input();
    // If the agents have not ended within end_limit, the step is stopped and given kEndGrace to
    // obey.
    end_timer_ = loop_.add_timer(Clock::now() + plan_.end_limit, [this] {
      end_timer_.reset();
      if (!step_ended_) step_->stop(kEndGrace);
    });
  }
  // If the step has already ended, the run finishes here.
  maybe_finish();
}

void MeshEngine::on_step_end(const sys::ProcessEnd& end) {
  step_ended_ = true;
  if (end.killed) killed_any_ = true;
  // An end during the ending phase, or after an interrupt, is expected. Any other end cuts the run
  // short.
  if (!interrupted_ && phase_ != Phase::kEnding) {
    // The agents are gone before the run was over: what is left cannot be measured.
    std::string why = step_->last_line();
    if (why.empty()) {
      // The agents' last line is preferred, then the exit status, then the error that stands in
      // for the status.
      why = end.status ? "ended with " + sys::to_string(*end.status) : end.status.error().message();
    }
    why = "the agents' job step ended: " + why;
    // Open pairs take the step's end as their error, and the plan's rounds not yet begun become
    // not measured with tries 0.
    for (const std::size_t index : current_) {
      if (tracks_[index].state != PairState::kSettled) {
        outcomes_[index].error = why;
        tracks_[index].state = PairState::kSettled;
      }
    }
    current_.clear();
    round_active_ = false;
    for (; plan_round_ < plan_.rounds.size(); ++plan_round_) {
      for (const Pair& pair : plan_.rounds[plan_round_]) {
        PairOutcome outcome = not_measured(pair.client, pair.server, why);
        outcome.tries = 0;
        outcomes_.push_back(std::move(outcome));
        tracks_.push_back({.state = PairState::kSettled});
      }
    }
    for (std::string& failure : node_failure_) {
      // Only nodes still waiting for their hello take this reason. Later, a node's failure
      // describes its agent or server, not the run.
      if (failure.empty() && phase_ == Phase::kHello) failure = why;
    }
    measured_at_ = Clock::now();
    phase_ = Phase::kEnding;
  }
  maybe_finish();
}

void MeshEngine::interrupt() {
  // Once the step has been told to stop, a second interrupt kills it instead of waiting out its
  // grace.
  if (interrupted_) {
    // A second signal while the step stops: the partial result is not to wait for it.
    if (step_ && !step_ended_) step_->kill();
    return;
  }
  interrupted_ = true;
  // Elapsed time stops at the interrupt, not when the step later ends.
  measured_at_ = Clock::now();
  cancel_timer(phase_timer_);
  leave_unmeasured();
  if (step_ && !step_ended_) step_->stop(kInterruptGrace);
  maybe_finish();
}

void MeshEngine::leave_unmeasured() {
  for (const std::size_t index : current_) {
    PairTrack& track = tracks_[index];
    PairOutcome& outcome = outcomes_[index];
    if (track.state == PairState::kSettled) continue;
    if (in_retries_) {
      // A retry cut short: the pair keeps the failure of its last try, which was measured.
      --outcome.tries;
      track.state = PairState::kSettled;
      continue;
    }
    // Whatever its agents say from now on, its test was cut short.
    const std::size_t tries = outcome.tries;
    // The pair is reset to not measured, but it keeps its tries so the result still shows how
    // often it was tested.
    outcome = not_measured(outcome.client, outcome.server, kInterrupted);
    outcome.tries = tries;
    track.state = PairState::kSettled;
  }
  current_.clear();
  round_active_ = false;
  // Pairs of rounds not yet begun are added in plan order, so the result still covers every pair.
  for (; plan_round_ < plan_.rounds.size(); ++plan_round_) {
    for (const Pair& pair : plan_.rounds[plan_round_]) {
      PairOutcome outcome = not_measured(pair.client, pair.server, kInterrupted);
      outcome.tries = 0;
      outcomes_.push_back(std::move(outcome));
      tracks_.push_back({.state = PairState::kSettled});
    }
  }
}

void MeshEngine::maybe_finish() {
  // The loop stops only after the step has ended, and then only if the run is over or was
  // interrupted.
  if (finished_ || !step_ended_ || !(interrupted_ || phase_ == Phase::kEnding)) return;
  finished_ = true;
  cancel_timer(phase_timer_);
  cancel_timer(end_timer_);
  cancel_timer(server_due_timer_);
  loop_.stop();
}

MeshResult MeshEngine::result_without_pairs() const {
  MeshResult result{.duration = plan_.duration,
                    .schedule = plan_.schedule,
                    .nodes = plan_.nodes,
                    .pairs = {},
                    .rounds = rounds_run_,
                    .elapsed_s = std::chrono::duration<double>(measured_at_ - started_at_).count()};
  for (std::size_t node = 0; node < result.nodes.size(); ++node) {
    // Each node's failure reason is copied into its result entry; it is empty for a node that
    // worked.
    result.nodes[node].error = node_failure_[node];
  }
  return result;
}

MeshResult MeshEngine::result() const {
  MeshResult result = result_without_pairs();
  result.pairs = outcomes_;
  return result;
}

MeshResult MeshEngine::take_result() {
  MeshResult result = result_without_pairs();
  // After the move, both tables are cleared so they are left in a known empty state.
  result.pairs = std::move(outcomes_);
  outcomes_.clear();
  tracks_.clear();
  return result;
}

bool MeshEngine::any_failed() const {
  // Pairs not measured count as failed only if failed() says so.
  return std::ranges::any_of(outcomes_,
                             [](const PairOutcome& outcome) { return outcome.failed(); });
}

}  // namespace orvo::mesh
