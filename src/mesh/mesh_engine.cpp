// The mesh on one event loop: the agents' one step, then the schedule's rounds, each pair's two
// results joined, then the retries, then the matrix.
#include "mesh/mesh_engine.hpp"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <unordered_map>
#include <utility>

#include "iperf/result_json.hpp"
#include "sys/exit_status.hpp"
#include "sys/fd.hpp"
#include "text/quote.hpp"

namespace orvo::mesh {
namespace {

using Clock = sys::EventLoop::Clock;

// How often the step's end is looked at beside its own watch.
constexpr std::chrono::milliseconds kEndCheckInterval{200};

// How long the step is given to obey a stop once the agents were told to end and did not.
constexpr std::chrono::milliseconds kEndGrace{2000};

// How much longer than the agents' own limits (the plan's port limit for a server's start) the
// run waits for their word: an agent's own failure, with its cause, comes first.
constexpr std::chrono::seconds kAgentMargin{5};

std::string seconds_text(std::chrono::seconds limit) {
  return std::to_string(limit.count()) + " s";
}

// Keeps the last line of `text` that has something in it, control characters escaped and at
// most kMaxErrorLineBytes long.
std::string error_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.size() > kMaxErrorLineBytes) line = line.substr(0, kMaxErrorLineBytes);
  return text::escape_controls(line);
}

// The task and node a launcher's own line says has ended, as srun writes it: "srun: error:
// node4: task 3: Exited with exit code 1" (and "...: task 3: Killed", "...: task 3: Terminated").
struct TaskEndLine {
  std::size_t task = 0;
  std::string_view node;
};

std::optional<TaskEndLine> task_end_line(std::string_view line) {
  constexpr std::string_view kTask = ": task ";
  const std::size_t at = line.find(kTask);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t node_start = line.rfind(": ", at == 0 ? 0 : at - 1);
  if (node_start == std::string_view::npos) return std::nullopt;
  const std::string_view node = line.substr(node_start + 2, at - node_start - 2);
  const std::string_view rest = line.substr(at + kTask.size());
  std::size_t task = 0;
  const auto [end, failure] = std::from_chars(rest.data(), rest.data() + rest.size(), task);
  if (failure != std::errc{} || end == rest.data() || end == rest.data() + rest.size() ||
      *end != ':' || node.empty()) {
    return std::nullopt;
  }
  return TaskEndLine{.task = task, .node = node};
}

// The error of a side of a test that failed, its own words first; empty when it succeeded.
std::string side_failure(const agent::TestEnd& end) {
  if (!end.error.empty()) return end.error;
  if (!end.result) return "no result";
  if (!end.result->error_text.empty()) return text::escape_controls(end.result->error_text);
  return {};
}

}  // namespace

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
  for (const std::vector<Pair>& round : plan_.rounds) pairs_total_ += round.size();
  pairs_.reserve(pairs_total_);
}

MeshEngine::~MeshEngine() = default;

void MeshEngine::start() {
  started_at_ = Clock::now();
  start_step();
  if (step_) {
    phase_timer_ = loop_.add_timer(Clock::now() + plan_.port_limit + kAgentMargin, [this] {
      phase_timer_.reset();
      end_hello();
    });
    watch_end();
  } else {
    // Everything happens on the loop, the end of a run that could not begin too.
    phase_timer_ = loop_.add_timer(Clock::now(), [this] {
      phase_timer_.reset();
      end_hello();
    });
  }
}

void MeshEngine::start_step() {
  std::vector<std::string> names;
  names.reserve(plan_.nodes.size());
  for (const MeshNode& node : plan_.nodes) names.push_back(node.name);
  const std::vector<std::string> argv = launcher_.on_every_node(names, plan_.agent_command);
  reader_ = std::make_unique<agent::LabelledReader>(
      [this](std::size_t task, Expected<agent::Message> message) {
        on_message(task, std::move(message));
      },
      [this](std::string_view line) { on_own_line(line); });
  auto started = [&]() -> Expected<std::unique_ptr<sys::Process>> {
    Expected<sys::Pipe> output = sys::make_pipe();
    if (!output) return std::unexpected(std::move(output.error()));
    Expected<sys::Pipe> errors = sys::make_pipe();
    if (!errors) return std::unexpected(std::move(errors.error()));
    Expected<sys::Pipe> input = sys::make_pipe();
    if (!input) return std::unexpected(std::move(input.error()));
    return sys::Process::start(
        loop_, argv.front(), argv,
        {.output = std::move(*output), .errors = std::move(*errors), .input = std::move(*input)},
        {.on_output = [this](std::string_view bytes) { reader_->feed(bytes); },
         .on_end = [this](const sys::ProcessEnd& end) { on_step_end(end); },
         .on_errors = [this](std::string_view bytes) { on_errors(bytes); },
         .kept_error_bytes = 0,
         .errors_held = false});
  }();
  if (!started) {
    step_ended_ = true;
    const std::string why = "failed to start the agents: " + started.error().message();
    for (std::string& failure : node_failure_) failure = why;
    return;
  }
  step_ = std::move(*started);
  input_ = std::make_unique<sys::OutputQueue>(step_->input_fd());
}

void MeshEngine::send(const agent::Command& command) {
  if (!input_ || step_ended_ || step_->input_fd() == -1) return;
  input_->push(agent::command_line(command), "the agents' standard input");
  on_input_writable();
}

void MeshEngine::on_input_writable() {
  const Expected<void> written = input_->write_ready();
  // A step that no longer reads has ended or is ending: its end says why.
  if (!written) input_->clear();
  if (input_->empty()) {
    cancel_timer(input_watch_);
    if (close_input_when_sent_) step_->close_input();
    return;
  }
  if (!input_watch_) {
    input_watch_ = loop_.watch(step_->input_fd(), POLLOUT, [this](short) { on_input_writable(); });
  }
}

void MeshEngine::cancel_timer(std::optional<sys::EventLoop::Id>& timer) {
  if (timer) loop_.cancel(*timer);
  timer.reset();
}

void MeshEngine::on_message(std::size_t task, Expected<agent::Message> message) {
  if (task >= tasks_.size() || interrupted_) return;
  if (!message) {
    fail_task(task, "wrote what is not a message: " + message.error().message());
    return;
  }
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

void MeshEngine::on_errors(std::string_view bytes) {
  error_bytes_ += bytes;
  std::size_t start = 0;
  for (std::size_t end = error_bytes_.find('\n'); end != std::string::npos;
       end = error_bytes_.find('\n', start)) {
    const std::string_view line = std::string_view(error_bytes_).substr(start, end - start);
    start = end + 1;
    if (const auto labelled = agent::split_label(line)) {
      const std::string kept = error_line(labelled->second);
      if (labelled->first < tasks_.size() && !kept.empty()) {
        tasks_[labelled->first].last_error_line = kept;
      }
      continue;
    }
    on_own_line(line);
  }
  error_bytes_.erase(0, start);
  // A line without end is kept to its bound only.
  if (error_bytes_.size() > kMaxErrorLineBytes) error_bytes_.resize(kMaxErrorLineBytes);
}

void MeshEngine::on_own_line(std::string_view line) {
  const std::string kept = error_line(line);
  if (kept.empty()) return;
  own_error_line_ = kept;
  const std::optional<TaskEndLine> ended = task_end_line(line);
  if (!ended || ended->task >= tasks_.size()) return;
  Task& task = tasks_[ended->task];
  if (task.ended) return;
  task.ended = true;
  if (!task.node) {
    if (auto node = node_index_.find(std::string(ended->node));
        node != node_index_.end() && !task_of_node_[node->second]) {
      task.node = node->second;
      task_of_node_[node->second] = ended->task;
    }
  }
  fail_task(ended->task, "ended: " + (task.last_error_line.empty() ? kept : task.last_error_line));
}

void MeshEngine::fail_task(std::size_t task_number, const std::string& what) {
  Task& task = tasks_[task_number];
  task.ended = true;
  if (!task.node) return;  // its node is found without a hello, once the hellos are over
  const std::size_t node = *task.node;
  if (node_failure_[node].empty()) node_failure_[node] = "its agent " + what;
  task.port.reset();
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
  launching_ = true;
  for (const auto& pair : {client_pair_of_node_[node], server_pair_of_node_[node]}) {
    if (pair && pairs_[*pair].state != PairState::kSettled) settle(*pair, cause);
  }
  launching_ = false;
  maybe_run_round();
  maybe_end_round();
}

void MeshEngine::on_hello(std::size_t task_number, const agent::HelloMessage& hello) {
  Task& task = tasks_[task_number];
  if (phase_ != Phase::kHello || task.hello_counted) return;
  const auto node = node_index_.find(hello.node);
  if (node == node_index_.end() || task_of_node_[node->second]) {
    // Its node cannot be told: it counts as said, and the node it should have been has none.
    task.ended = true;
    task.hello_counted = true;
    if (++hellos_ == tasks_.size()) end_hello();
    return;
  }
  task.node = node->second;
  task_of_node_[node->second] = task_number;
  if (hello.port) {
    task.port = *hello.port;
  } else {
    node_failure_[node->second] = hello.down.empty() ? "no server" : hello.down;
  }
  task.hello_counted = true;
  if (++hellos_ == tasks_.size()) end_hello();
}

void MeshEngine::end_hello() {
  if (phase_ != Phase::kHello) return;
  cancel_timer(phase_timer_);
  phase_ = Phase::kServe;
  agent::PeersCommand peers;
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
    if (tasks_[*task].port && node_failure_[node].empty()) {
      peers.servers[*task] =
          agent::ServerAddress{.address = plan_.nodes[node].address, .port = *tasks_[*task].port};
    }
  }
  send(peers);
  next_round();
}

bool MeshEngine::agent_alive(std::size_t node) const {
  const std::optional<std::size_t> task = task_of_node_[node];
  return task && !tasks_[*task].ended;
}

bool MeshEngine::server_usable(std::size_t node) const {
  const std::optional<std::size_t> task = task_of_node_[node];
  return agent_alive(node) && tasks_[*task].port && node_failure_[node].empty();
}

void MeshEngine::next_round() {
  if (interrupted_ || phase_ == Phase::kEnding) return;
  if (plan_round_ < plan_.rounds.size()) {
    const std::vector<Pair>& round = plan_.rounds[plan_round_++];
    std::vector<std::size_t> indices;
    indices.reserve(round.size());
    for (const Pair& pair : round) {
      indices.push_back(pairs_.size());
      pairs_.push_back({.outcome = {.client = pair.client, .server = pair.server, .tries = 0}});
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
  for (std::size_t index = 0; index < pairs_.size(); ++index) {
    const PairOutcome& outcome = pairs_[index].outcome;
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
  ++round_number_;
  round_started_at_ = Clock::now();
  current_ = std::move(indices);
  phase_ = Phase::kServe;
  round_active_ = true;
  launching_ = true;
  for (Task& task : tasks_) task.ready = false;
  for (const std::size_t index : current_) {
    PairRun& run = pairs_[index];
    run.client.reset();
    run.server.reset();
    run.state = PairState::kWaiting;
    const std::size_t client = run.outcome.client;
    const std::size_t server = run.outcome.server;
    client_pair_of_node_[client] = index;
    server_pair_of_node_[server] = index;
    if (!server_usable(server)) {
      settle(index, no_server_error(node_name(server)));
    } else if (!agent_alive(client)) {
      settle(index, "no agent on " + node_name(client) + ": " + node_failure_[client]);
    } else {
      ++run.outcome.tries;
    }
  }
  launching_ = false;
  if (std::ranges::all_of(current_, [this](std::size_t index) {
        return pairs_[index].state == PairState::kSettled;
      })) {
    maybe_end_round();
    return;
  }
  send(agent::ServeCommand{.round = round_number_});
  phase_timer_ = loop_.add_timer(Clock::now() + plan_.port_limit + kAgentMargin, [this] {
    phase_timer_.reset();
    launching_ = true;
    for (const std::size_t index : current_) {
      PairRun& run = pairs_[index];
      const std::size_t server = run.outcome.server;
      if (run.state != PairState::kSettled && !tasks_[*task_of_node_[server]].ready) {
        settle(index, "the server on " + node_name(server) + " did not listen within " +
                          seconds_text(plan_.port_limit + kAgentMargin));
      }
    }
    launching_ = false;
    run_round();
  });
  maybe_run_round();
}

void MeshEngine::on_ready(std::size_t task_number, const agent::ReadyMessage& ready) {
  Task& task = tasks_[task_number];
  if (phase_ != Phase::kServe || ready.round != round_number_ || !task.node) return;
  const std::optional<std::size_t> pair = server_pair_of_node_[*task.node];
  if (!ready.down.empty()) {
    if (pair && pairs_[*pair].state != PairState::kSettled) {
      settle(*pair, "the server on " + node_name(*task.node) + ": " + ready.down);
    }
  } else {
    task.ready = true;
  }
  maybe_run_round();
}

void MeshEngine::maybe_run_round() {
  if (!round_active_ || phase_ != Phase::kServe || launching_) return;
  const bool all_ready = std::ranges::all_of(current_, [this](std::size_t index) {
    const PairRun& run = pairs_[index];
    return run.state == PairState::kSettled || tasks_[*task_of_node_[run.outcome.server]].ready;
  });
  if (all_ready) run_round();
}

void MeshEngine::run_round() {
  if (!round_active_ || phase_ != Phase::kServe) return;
  cancel_timer(phase_timer_);
  phase_ = Phase::kRun;
  agent::RunCommand run{.round = round_number_, .duration = plan_.duration};
  std::vector<Pair> pairs;
  for (const std::size_t index : current_) {
    const PairRun& pair = pairs_[index];
    if (pair.state == PairState::kSettled) continue;
    pairs.push_back({.client = *task_of_node_[pair.outcome.client],
                     .server = *task_of_node_[pair.outcome.server]});
  }
  if (pairs.empty()) {
    maybe_end_round();
    return;
  }
  // Every task measuring the task K further on, as the schedule's rounds do when Slurm numbers
  // the tasks in the run's order of the nodes, is said in a few bytes, whatever the number of
  // nodes.
  const std::size_t tasks = tasks_.size();
  const std::size_t shift = (pairs.front().server + tasks - pairs.front().client) % tasks;
  std::vector<bool> seen(tasks);
  const bool whole_shift =
      pairs.size() == tasks && std::ranges::all_of(pairs, [&](const Pair& pair) {
        const bool fresh = !seen[pair.client];
        seen[pair.client] = true;
        return fresh && pair.server == (pair.client + shift) % tasks;
      });
  if (whole_shift) {
    run.shift = shift;
  } else {
    run.pairs = std::move(pairs);
  }
  send(run);
  phase_timer_ = loop_.add_timer(Clock::now() + plan_.client_limit, [this] {
    phase_timer_.reset();
    launching_ = true;
    for (const std::size_t index : current_) {
      PairRun& pair = pairs_[index];
      if (pair.state == PairState::kWaiting) {
        settle(index, "no word from the client on " + node_name(pair.outcome.client) + " within " +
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
  PairRun& run = pairs_[*index];
  if (run.state != PairState::kWaiting) return;
  run.client = end;
  run.state = PairState::kClientDone;
  // A client that failed needs no server's side: its pair has failed whatever that says.
  if (run.server || !side_failure(end).empty()) {
    finish_pair(*index);
    return;
  }
  run.server_timer = loop_.add_timer(Clock::now() + plan_.server_result_limit, [this, index] {
    PairRun& late = pairs_[*index];
    late.server_timer.reset();
    settle(*index, "no result from the server on " + node_name(late.outcome.server) + " within " +
                       seconds_text(plan_.server_result_limit));
  });
}

void MeshEngine::on_server(std::size_t task_number, const agent::TestEnd& end) {
  const Task& task = tasks_[task_number];
  // Only the server of this round: one of a round settled already belongs to no pair.
  if (phase_ != Phase::kRun || end.round != round_number_ || !task.node) return;
  const std::optional<std::size_t> index = server_pair_of_node_[*task.node];
  if (!index) return;
  PairRun& run = pairs_[*index];
  if (run.state == PairState::kSettled || run.server) return;
  run.server = end;
  if (run.state == PairState::kClientDone) finish_pair(*index);
}

void MeshEngine::settle(std::size_t index, std::string error) {
  PairRun& run = pairs_[index];
  cancel_timer(run.server_timer);
  run.outcome.error = std::move(error);
  run.outcome.result = {};
  run.outcome.server_result = {};
  run.state = PairState::kSettled;
  maybe_end_round();
}

void MeshEngine::finish_pair(std::size_t index) {
  PairRun& run = pairs_[index];
  const std::string& server_name = plan_.nodes[run.outcome.server].name;
  const agent::TestEnd& client = *run.client;
  if (std::string failure = side_failure(client); !failure.empty()) {
    settle(index, std::move(failure));
    return;
  }
  // A figure too large for a double reads back as an infinity: no form may show it as measured.
  if (const Expected<void> finite = iperf::require_finite_result(*client.result); !finite) {
    settle(index, "the client's result is not a measurement: " + finite.error().message());
    return;
  }
  const agent::TestEnd& server = *run.server;
  if (std::string failure = side_failure(server); !failure.empty()) {
    settle(index, "the server on " + server_name + ": " + failure);
    return;
  }
  if (const Expected<void> finite = iperf::require_finite_result(*server.result); !finite) {
    settle(index, "the result of the server on " + server_name +
                      " is not a measurement: " + finite.error().message());
    return;
  }
  cancel_timer(run.server_timer);
  run.outcome.error.clear();
  run.outcome.result = *client.result;
  run.outcome.server_result = *server.result;
  run.state = PairState::kSettled;
  maybe_end_round();
}

void MeshEngine::maybe_end_round() {
  if (!round_active_ || launching_ || interrupted_) return;
  const bool all_settled = std::ranges::all_of(
      current_, [this](std::size_t index) { return pairs_[index].state == PairState::kSettled; });
  if (!all_settled) return;
  cancel_timer(phase_timer_);
  for (const std::size_t index : current_) {
    const PairOutcome& outcome = pairs_[index].outcome;
    client_pair_of_node_[outcome.client].reset();
    server_pair_of_node_[outcome.server].reset();
  }
  if (!in_retries_) {
    round_times_.emplace_back(Clock::now() - round_started_at_);
    report_round();
  }
  current_.clear();
  round_active_ = false;
  phase_ = Phase::kServe;
  // The next round starts from the loop, not from inside the handler that ended this one.
  loop_.add_timer(Clock::now(), [this] { next_round(); });
}

void MeshEngine::report_round() {
  // The round's pairs only, so that a large matrix costs no more a round than its pairs.
  pairs_failed_ += static_cast<std::size_t>(std::ranges::count_if(
      current_, [this](std::size_t index) { return pairs_[index].outcome.failed(); }));
  if (!plan_.on_round_end) return;
  RoundProgress progress{.round = rounds_run_,
                         .rounds = plan_.rounds.size(),
                         .pairs_measured = pairs_.size(),
                         .pairs_failed = pairs_failed_,
                         .pairs = pairs_total_};
  if (plan_round_ < plan_.rounds.size()) {
    std::chrono::duration<double> total{0};
    for (const auto& time : round_times_) total += time;
    progress.time_left = total / static_cast<double>(round_times_.size()) *
                         static_cast<double>(plan_.rounds.size() - plan_round_);
  }
  plan_.on_round_end(progress);
}

void MeshEngine::end_agents() {
  phase_ = Phase::kEnding;
  cancel_timer(phase_timer_);
  if (step_ && !step_ended_) {
    // The end of their standard input ends the agents, once what was sent is written.
    close_input_when_sent_ = true;
    if (input_->empty()) step_->close_input();
    end_timer_ = loop_.add_timer(Clock::now() + plan_.end_limit, [this] {
      end_timer_.reset();
      if (!step_ended_) step_->stop(SIGTERM, kEndGrace);
    });
  }
  maybe_finish();
}

void MeshEngine::on_step_end(const sys::ProcessEnd& end) {
  step_ended_ = true;
  if (end.killed) killed_any_ = true;
  cancel_timer(input_watch_);
  if (!interrupted_ && phase_ != Phase::kEnding) {
    // The agents are gone before the run was over: what is left cannot be measured.
    std::string why = own_error_line_;
    if (why.empty()) {
      why = end.status ? "ended with " + sys::to_string(*end.status) : end.status.error().message();
    }
    why = "the agents' job step ended: " + why;
    for (const std::size_t index : current_) {
      if (pairs_[index].state != PairState::kSettled) {
        pairs_[index].outcome.error = why;
        pairs_[index].state = PairState::kSettled;
      }
    }
    current_.clear();
    round_active_ = false;
    for (; plan_round_ < plan_.rounds.size(); ++plan_round_) {
      for (const Pair& pair : plan_.rounds[plan_round_]) {
        PairOutcome outcome = not_measured(pair.client, pair.server, why);
        outcome.tries = 0;
        pairs_.push_back({.outcome = std::move(outcome), .state = PairState::kSettled});
      }
    }
    for (std::string& failure : node_failure_) {
      if (failure.empty() && phase_ == Phase::kHello) failure = why;
    }
    measured_at_ = Clock::now();
    phase_ = Phase::kEnding;
  }
  maybe_finish();
}

void MeshEngine::interrupt() {
  if (interrupted_) {
    // A second signal while the step stops: the partial result is not to wait for it.
    if (step_ && !step_ended_) step_->kill();
    return;
  }
  interrupted_ = true;
  measured_at_ = Clock::now();
  cancel_timer(phase_timer_);
  leave_unmeasured();
  if (step_ && !step_ended_) step_->stop(SIGTERM, kInterruptGrace);
  maybe_finish();
}

void MeshEngine::leave_unmeasured() {
  for (const std::size_t index : current_) {
    PairRun& run = pairs_[index];
    cancel_timer(run.server_timer);
    if (run.state == PairState::kSettled) continue;
    // Whatever its agents say from now on, its test was cut short.
    const std::size_t tries = run.outcome.tries;
    run.outcome = not_measured(run.outcome.client, run.outcome.server, kInterrupted);
    run.outcome.tries = tries;
    run.state = PairState::kSettled;
  }
  current_.clear();
  round_active_ = false;
  for (; plan_round_ < plan_.rounds.size(); ++plan_round_) {
    for (const Pair& pair : plan_.rounds[plan_round_]) {
      PairOutcome outcome = not_measured(pair.client, pair.server, kInterrupted);
      outcome.tries = 0;
      pairs_.push_back({.outcome = std::move(outcome), .state = PairState::kSettled});
    }
  }
}

void MeshEngine::maybe_finish() {
  if (finished_ || !step_ended_ || !(interrupted_ || phase_ == Phase::kEnding)) return;
  finished_ = true;
  cancel_timer(phase_timer_);
  cancel_timer(end_timer_);
  cancel_timer(end_check_timer_);
  loop_.stop();
}

void MeshEngine::watch_end() {
  // Without pidfd the step's end is a SIGCHLD, which another child's watch may take: a look now
  // and then sees it whichever watch took the signal.
  end_check_timer_ = loop_.add_timer(Clock::now() + kEndCheckInterval, [this] {
    end_check_timer_.reset();
    if (step_ && !step_ended_) step_->check_end();
    if (!finished_) watch_end();
  });
}

MeshResult MeshEngine::result() const {
  MeshResult result{.duration = plan_.duration,
                    .schedule = plan_.schedule,
                    .nodes = plan_.nodes,
                    .pairs = {},
                    .rounds = rounds_run_,
                    .elapsed_s = std::chrono::duration<double>(measured_at_ - started_at_).count()};
  for (std::size_t node = 0; node < result.nodes.size(); ++node) {
    result.nodes[node].error = node_failure_[node];
  }
  result.pairs.reserve(pairs_.size());
  for (const PairRun& run : pairs_) result.pairs.push_back(run.outcome);
  return result;
}

bool MeshEngine::any_failed() const {
  return std::ranges::any_of(pairs_, [](const PairRun& run) { return run.outcome.failed(); });
}

}  // namespace orvo::mesh
