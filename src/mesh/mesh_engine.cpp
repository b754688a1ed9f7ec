// The mesh on one event loop: a server step per node, then the schedule's rounds of client steps,
// each pair's two results joined, then the matrix.
#include "mesh/mesh_engine.hpp"

#include <algorithm>
#include <cassert>
#include <memory>
#include <utility>

#include "iperf/result_json.hpp"
#include "sys/exit_status.hpp"
#include "text/quote.hpp"

namespace orvo::mesh {
namespace {

using Clock = sys::EventLoop::Clock;

// How often every step's end is looked at beside its own watch.
constexpr std::chrono::milliseconds kEndCheckInterval{200};

// How a step ended, in words: its own last line of standard error when it left one, else its
// status.
std::string step_failure(const StepEnd& end) {
  if (std::string reason = end.last_error_line(); !reason.empty()) return reason;
  if (!end.status) return end.status.error().message();
  return "ended with " + sys::to_string(*end.status);
}

}  // namespace

MeshEngine::MeshEngine(sys::EventLoop& loop, Launcher& launcher, MeshPlan plan,
                       const sys::SignalIntake& /*signals*/)
    : loop_(loop), launcher_(launcher), plan_(std::move(plan)) {
  assert(plan_.command_lines.server && plan_.command_lines.client);
  servers_.resize(plan_.nodes.size());
  // Handlers hold references into pairs_ while pairs are added: it never grows past this.
  std::size_t pairs = 0;
  for (const std::vector<Pair>& round : plan_.rounds) pairs += round.size();
  pairs_.reserve(pairs);
  pairs_total_ = pairs;
}

MeshEngine::~MeshEngine() = default;

void MeshEngine::start() {
  started_at_ = Clock::now();
  watch_ends();
  for (std::size_t node = 0; node < plan_.nodes.size(); ++node) start_server(node);
  port_timer_ = loop_.add_timer(Clock::now() + plan_.port_limit, [this] {
    port_timer_.reset();
    for (std::size_t node = 0; node < servers_.size(); ++node) {
      Server& server = servers_[node];
      if (server.stream && !server.stream->port() && server.failure.empty()) {
        fail_server(node,
                    "announced no port within " + std::to_string(plan_.port_limit.count()) + " s");
      }
    }
    maybe_begin_rounds();
  });
  maybe_begin_rounds();
}

std::vector<std::string> MeshEngine::server_command() const {
  return plan_.command_lines.server(plan_.benchmark, 0);
}

void MeshEngine::start_server(std::size_t node) {
  Server& server = servers_[node];
  server.stream = std::make_unique<ResultStream>(true);
  const std::vector<std::string> argv = launcher_.on_node(plan_.nodes[node].name, server_command());
  Expected<std::unique_ptr<Step>> step = Step::start(
      loop_, argv, [this, node](std::string_view bytes) { on_server_output(node, bytes); },
      [this, node](const StepEnd& end) { on_server_end(node, end); });
  if (!step) {
    fail_server(node, step.error().message());
    return;
  }
  server.step = std::move(*step);
}

bool MeshEngine::server_usable(std::size_t node) const {
  const Server& server = servers_[node];
  return server.failure.empty() && server.stream && server.stream->port();
}

void MeshEngine::fail_server(std::size_t node, std::string why) {
  Server& server = servers_[node];
  if (!server.failure.empty()) return;
  server.failure = std::move(why);
  // Its test in the running step, if any, can no longer get the server's side.
  if (server.current_pair) resolve_server_side(*server.current_pair, std::nullopt);
  if (server.step && !server.step->ended()) server.step->stop();
}

void MeshEngine::on_server_output(std::size_t node, std::string_view bytes) {
  Server& server = servers_[node];
  const bool had_port = server.stream->port().has_value();
  server.stream->feed(bytes);
  if (server.stream->failure()) {
    fail_server(node, "wrote what is not a result: " + server.stream->failure()->message());
    return;
  }
  if (server.port_pause_timer) loop_.cancel(*server.port_pause_timer);
  server.port_pause_timer.reset();
  if (server.stream->port_pending()) {
    server.port_pause_timer = loop_.add_timer(Clock::now() + plan_.port_pause, [this, node] {
      Server& paused = servers_[node];
      paused.port_pause_timer.reset();
      paused.stream->end_port();
      if (paused.stream->failure()) {
        fail_server(node, "wrote what is not a result: " + paused.stream->failure()->message());
      }
      maybe_begin_rounds();
    });
  }
  while (server.stream->has_result()) {
    iperf::NetworkResult result = server.stream->take_result();
    // A result comes when a test ends; one that comes while no pair is measured against this
    // server is of a test whose pair has been settled already, and belongs to none.
    if (server.current_pair) resolve_server_side(*server.current_pair, std::move(result));
  }
  if (!had_port && server.stream->port()) maybe_begin_rounds();
}

void MeshEngine::on_server_end(std::size_t node, const StepEnd& end) {
  if (end.killed) killed_any_ = true;
  Server& server = servers_[node];
  if (!stopping_servers_) {
    fail_server(node, server.stream->port()
                          ? "ended: " + step_failure(end)
                          : "ended before it announced its port: " + step_failure(end));
  }
  maybe_begin_rounds();
  maybe_finish();
}

void MeshEngine::maybe_begin_rounds() {
  if (begun_ || interrupted_) return;
  const bool all_settled = std::ranges::all_of(servers_, [](const Server& server) {
    return !server.failure.empty() || (server.stream && server.stream->port());
  });
  if (!all_settled) return;
  begun_ = true;
  if (port_timer_) loop_.cancel(*port_timer_);
  port_timer_.reset();
  next_round();
}

void MeshEngine::next_round() {
  if (interrupted_) return;
  if (round_index_ == plan_.rounds.size()) {
    measured_at_ = Clock::now();
    stop_servers();
    return;
  }
  const std::vector<Pair>& pairs = plan_.rounds[round_index_++];
  ++rounds_run_;
  round_started_at_ = Clock::now();
  running_.clear();
  // A pair settled while the round is being started must not start the next round.
  launching_ = true;
  for (const Pair& pair : pairs) {
    const std::size_t index = pairs_.size();
    pairs_.push_back({.outcome = {.client = pair.client, .server = pair.server}});
    running_.push_back(index);
    if (!server_usable(pair.server)) {
      settle(index, "no server on " + plan_.nodes[pair.server].name + ": " +
                        servers_[pair.server].failure);
      continue;
    }
    servers_[pair.server].current_pair = index;
    start_client(index);
  }
  launching_ = false;
  maybe_next_round();
}

void MeshEngine::start_client(std::size_t index) {
  PairRun& run = pairs_[index];
  const MeshNode& server = plan_.nodes[run.outcome.server];
  const std::vector<std::string> command =
      plan_.command_lines.client(plan_.benchmark, server.address,
                                 *servers_[run.outcome.server].stream->port(), plan_.duration);
  const std::vector<std::string> argv =
      launcher_.on_node(plan_.nodes[run.outcome.client].name, command);
  run.client_stream = std::make_unique<ResultStream>(false);
  Expected<std::unique_ptr<Step>> step = Step::start(
      loop_, argv,
      [this, index](std::string_view bytes) { pairs_[index].client_stream->feed(bytes); },
      [this, index](const StepEnd& end) { on_client_end(index, end); });
  if (!step) {
    run.state = PairState::kClientDone;
    run.client_error = "failed to start the client: " + step.error().message();
    resolve_server_side(index, std::nullopt);
    return;
  }
  run.step = std::move(*step);
  run.limit_timer = loop_.add_timer(Clock::now() + plan_.client_limit, [this, index] {
    PairRun& late = pairs_[index];
    late.limit_timer.reset();
    late.state = PairState::kClientStopping;
    late.step->stop();
  });
}

void MeshEngine::on_client_end(std::size_t index, const StepEnd& end) {
  if (end.killed) killed_any_ = true;
  if (interrupted_) {
    // Its pair is settled already: not measured.
    maybe_finish();
    return;
  }
  PairRun& run = pairs_[index];
  if (run.limit_timer) loop_.cancel(*run.limit_timer);
  run.limit_timer.reset();
  const bool timed_out = run.state == PairState::kClientStopping;
  run.state = PairState::kClientDone;
  ResultStream& stream = *run.client_stream;
  const bool succeeded = end.status && end.status->success();
  if (timed_out) {
    run.client_error =
        "the client did not end within " + std::to_string(plan_.client_limit.count()) + " s";
  } else if (stream.failure()) {
    // Whatever came before it: a result followed by what is none is no measurement either.
    run.client_error = "the client wrote what is not a result: " + stream.failure()->message();
  } else if (stream.has_result()) {
    run.client_result = stream.take_result();
    if (!run.client_result->error_text.empty()) {
      run.client_error = text::escape_controls(run.client_result->error_text);
    } else if (!succeeded || stream.has_result() || !stream.at_boundary()) {
      run.client_error = "the client " + step_failure(end);
    }
  } else {
    run.client_error = succeeded ? "the client wrote no result" : step_failure(end);
  }
  PairRun& settled = pairs_[index];
  if (settled.server_side) {
    finish_pair(index);
    return;
  }
  // The server's side of the test comes as the test ends, about when the client's does; after a
  // failed client there may be none, but one that comes must not be taken for the next test's.
  const auto wait = settled.client_error.empty() ? plan_.server_result_limit : plan_.drain_limit;
  settled.server_timer = loop_.add_timer(Clock::now() + wait, [this, index] {
    pairs_[index].server_timer.reset();
    resolve_server_side(index, std::nullopt);
  });
}

void MeshEngine::resolve_server_side(std::size_t index,
                                     std::optional<iperf::NetworkResult> result) {
  PairRun& run = pairs_[index];
  if (run.server_side) return;
  run.server_side = ServerSide{.result = std::move(result)};
  if (run.server_timer) loop_.cancel(*run.server_timer);
  run.server_timer.reset();
  Server& server = servers_[run.outcome.server];
  if (server.current_pair == index) server.current_pair.reset();
  if (run.state == PairState::kClientDone) finish_pair(index);
}

void MeshEngine::settle(std::size_t index, std::string error) {
  PairRun& run = pairs_[index];
  run.outcome.error = std::move(error);
  run.server_side = ServerSide{};
  run.state = PairState::kSettled;
}

void MeshEngine::finish_pair(std::size_t index) {
  PairRun& run = pairs_[index];
  if (run.state == PairState::kSettled) return;
  run.state = PairState::kSettled;
  const std::optional<iperf::NetworkResult>& server_result = run.server_side->result;
  const std::string& server_name = plan_.nodes[run.outcome.server].name;
  // A figure too large for a double reads back as an infinity: no form may show it as measured.
  Expected<void> client_finite{};
  Expected<void> server_finite{};
  if (run.client_result) client_finite = iperf::require_finite_result(*run.client_result);
  if (server_result) server_finite = iperf::require_finite_result(*server_result);
  if (!run.client_error.empty()) {
    run.outcome.error = run.client_error;
  } else if (!client_finite) {
    run.outcome.error =
        "the client's result is not a measurement: " + client_finite.error().message();
  } else if (!server_result) {
    const Server& server = servers_[run.outcome.server];
    run.outcome.error = server.failure.empty()
                            ? "no result from the server on " + server_name
                            : "the server on " + server_name + " " + server.failure;
  } else if (!server_result->error_text.empty()) {
    run.outcome.error =
        "the server on " + server_name + ": " + text::escape_controls(server_result->error_text);
  } else if (!server_finite) {
    run.outcome.error = "the result of the server on " + server_name +
                        " is not a measurement: " + server_finite.error().message();
  } else {
    run.outcome.result = *run.client_result;
    run.outcome.server_result = *server_result;
  }
  maybe_next_round();
}

void MeshEngine::maybe_next_round() {
  if (launching_ || interrupted_) return;
  const bool all_settled = std::ranges::all_of(
      running_, [this](std::size_t index) { return pairs_[index].state == PairState::kSettled; });
  if (!all_settled) return;
  round_times_.emplace_back(Clock::now() - round_started_at_);
  report_round();
  // Steps end in their own handlers: they go once the loop is out of them.
  retire_steps();
  next_round();
}

void MeshEngine::report_round() {
  // The round's pairs only, so that a large matrix costs no more a round than its pairs.
  pairs_failed_ += static_cast<std::size_t>(std::ranges::count_if(
      running_, [this](std::size_t index) { return pairs_[index].outcome.failed(); }));
  if (!plan_.on_round_end) return;
  RoundProgress progress{.round = rounds_run_,
                         .rounds = plan_.rounds.size(),
                         .pairs_measured = pairs_.size(),
                         .pairs_failed = pairs_failed_,
                         .pairs = pairs_total_};
  if (rounds_run_ < plan_.rounds.size()) {
    std::chrono::duration<double> total{0};
    for (const auto& time : round_times_) total += time;
    progress.time_left = total / static_cast<double>(round_times_.size()) *
                         static_cast<double>(plan_.rounds.size() - rounds_run_);
  }
  plan_.on_round_end(progress);
}

void MeshEngine::retire_steps() {
  for (const std::size_t index : running_) {
    if (pairs_[index].step) retired_.push_back(std::move(pairs_[index].step));
  }
  running_.clear();
  // The handler running now may be one of these steps': they go once it has returned, and with
  // them their descriptors (a pidfd each), which a large matrix would otherwise pile up.
  if (!retired_.empty() && !retire_timer_) {
    retire_timer_ = loop_.add_timer(Clock::now(), [this] {
      retire_timer_.reset();
      retired_.clear();
    });
  }
}

void MeshEngine::stop_servers() {
  stopping_servers_ = true;
  for (Server& server : servers_) {
    if (server.step && !server.step->ended()) server.step->stop();
  }
  maybe_finish();
}

void MeshEngine::interrupt() {
  if (interrupted_) {
    // A second signal while the steps stop: the partial result is not to wait for them.
    kill_steps();
    return;
  }
  interrupted_ = true;
  stopping_servers_ = true;
  measured_at_ = Clock::now();
  if (port_timer_) loop_.cancel(*port_timer_);
  port_timer_.reset();
  leave_unmeasured();
  for (PairRun& run : pairs_) {
    if (run.step && !run.step->ended()) run.step->stop(kInterruptGrace);
  }
  for (Server& server : servers_) {
    if (server.step && !server.step->ended()) server.step->stop(kInterruptGrace);
  }
  maybe_finish();
}

void MeshEngine::leave_unmeasured() {
  for (PairRun& run : pairs_) {
    if (run.limit_timer) loop_.cancel(*run.limit_timer);
    if (run.server_timer) loop_.cancel(*run.server_timer);
    run.limit_timer.reset();
    run.server_timer.reset();
    if (run.state == PairState::kSettled) continue;
    // Whatever its steps say from now on, its test was cut short.
    run.outcome = not_measured(run.outcome.client, run.outcome.server, kInterrupted);
    run.server_side = ServerSide{};
    run.state = PairState::kSettled;
  }
  for (Server& server : servers_) server.current_pair.reset();
  for (; round_index_ < plan_.rounds.size(); ++round_index_) {
    for (const Pair& pair : plan_.rounds[round_index_]) {
      pairs_.push_back({.outcome = not_measured(pair.client, pair.server, kInterrupted),
                        .state = PairState::kSettled});
    }
  }
}

void MeshEngine::kill_steps() {
  for (PairRun& run : pairs_) {
    if (run.step && !run.step->ended()) run.step->kill();
  }
  for (Server& server : servers_) {
    if (server.step && !server.step->ended()) server.step->kill();
  }
}

bool MeshEngine::all_steps_ended() const {
  const bool servers = std::ranges::all_of(
      servers_, [](const Server& server) { return !server.step || server.step->ended(); });
  const bool clients = std::ranges::all_of(
      pairs_, [](const PairRun& run) { return !run.step || run.step->ended(); });
  return servers && clients;
}

void MeshEngine::maybe_finish() {
  if (!stopping_servers_ || finished_ || !all_steps_ended()) return;
  finished_ = true;
  if (end_check_timer_) loop_.cancel(*end_check_timer_);
  end_check_timer_.reset();
  loop_.stop();
}

void MeshEngine::watch_ends() {
  // Without pidfd every step's end is a SIGCHLD, and one step's watch may take another's signal:
  // a look at all of them now and then sees every end, whichever watch took its signal.
  end_check_timer_ = loop_.add_timer(Clock::now() + kEndCheckInterval, [this] {
    end_check_timer_.reset();
    check_ends();
    if (!finished_) watch_ends();
  });
}

void MeshEngine::check_ends() {
  for (Server& server : servers_) {
    if (server.step) server.step->check_end();
  }
  for (PairRun& run : pairs_) {
    if (run.step) run.step->check_end();
  }
}

MeshResult MeshEngine::result() const {
  MeshResult result{.duration = plan_.duration,
                    .schedule = plan_.schedule,
                    .nodes = plan_.nodes,
                    .pairs = {},
                    .rounds = rounds_run_,
                    .elapsed_s = std::chrono::duration<double>(measured_at_ - started_at_).count()};
  result.pairs.reserve(pairs_.size());
  for (const PairRun& run : pairs_) result.pairs.push_back(run.outcome);
  return result;
}

bool MeshEngine::any_failed() const {
  return std::ranges::any_of(pairs_, [](const PairRun& run) { return run.outcome.failed(); });
}

}  // namespace orvo::mesh
