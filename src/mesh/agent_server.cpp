// A node's server instances, one a round, and their messages.
#include "mesh/agent_server.hpp"

#include <signal.h>

#include <utility>

#include "mesh/client_outcome.hpp"
#include "mesh/step.hpp"
#include "sys/fd.hpp"

namespace orvo::mesh::agent {
namespace {

using Clock = sys::EventLoop::Clock;

}  // namespace

struct NodeServer::Instance {
  std::unique_ptr<sys::Process> process{};
  ResultStream stream{true};
  std::optional<std::uint64_t> round{};  // the round it is given to
  bool tested = false;                   // its one test has ended (or failed): no more is said
  bool stopping = false;                 // asked to stop by us
  std::string failure{};                 // why it gave no port, once it has failed so
  std::optional<sys::EventLoop::Id> port_timer{};
  std::optional<sys::EventLoop::Id> pause_timer{};
};

NodeServer::NodeServer(sys::EventLoop& loop, NodeServerSettings settings, OnMessage on_message,
                       OnEnded on_ended)
    : loop_(loop),
      settings_(std::move(settings)),
      on_message_(std::move(on_message)),
      on_ended_(std::move(on_ended)) {}

// Each instance's process stops its own watches and ends its group as it goes.
// Timers of an ended instance are gone already.
NodeServer::~NodeServer() {
  if (retire_timer_) loop_.cancel(*retire_timer_);
  if (live_ && live_->port_timer) loop_.cancel(*live_->port_timer);
  if (live_ && live_->pause_timer) loop_.cancel(*live_->pause_timer);
}

void NodeServer::start() {
  if (!settings_.unusable.empty()) {
    hello_sent_ = true;
    down_ = settings_.unusable;
    on_message_(HelloMessage{.node = settings_.node, .down = down_});
    return;
  }
  start_instance(0, std::nullopt);
}

bool NodeServer::fresh(const Instance& instance) const noexcept {
  return !instance.round && !instance.tested && !instance.stopping && instance.failure.empty() &&
         !instance.process->ended();
}

void NodeServer::serve(std::uint64_t round) {
  if (!port_ && hello_sent_) {
    // The first instance gave no port: none that the run knows of can serve.
    on_message_(ReadyMessage{.round = round, .down = down_});
    return;
  }
  if (live_ && fresh(*live_)) {
    live_->round = round;
    if (live_->stream.port()) on_message_(ReadyMessage{.round = round});
    return;
  }
  if (live_) {
    // The new instance takes the same port: it starts once this one has ended.
    pending_round_ = round;
    spare_wanted_ = false;
    stop_instance(*live_);
    return;
  }
  start_instance(*port_, round);
}

void NodeServer::stop() {
  stopping_ = true;
  pending_round_.reset();
  spare_wanted_ = false;
  if (live_) stop_instance(*live_);
}

void NodeServer::kill() {
  if (live_ && !live_->process->ended()) live_->process->kill();
}

bool NodeServer::ended() const noexcept { return !live_ || live_->process->ended(); }

void NodeServer::check_end() {
  if (live_ && !live_->process->ended()) live_->process->check_end();
}

void NodeServer::start_instance(std::uint16_t port, std::optional<std::uint64_t> round) {
  auto instance = std::make_unique<Instance>();
  instance->round = round;
  Instance* const self = instance.get();
  const std::vector<std::string> argv = settings_.command_line(port);
  Expected<sys::Pipe> output = sys::make_pipe();
  Expected<sys::Pipe> errors =
      output ? sys::make_pipe() : Expected<sys::Pipe>(std::unexpected(output.error()));
  Expected<std::unique_ptr<sys::Process>> process =
      errors ? sys::Process::start(
                   loop_, argv.front(), argv,
                   {.output = std::move(*output), .errors = std::move(*errors)},
                   {.on_output = [this, self](std::string_view bytes) { on_output(*self, bytes); },
                    .on_end = [this, self](sys::ProcessEnd end) { on_end(*self, std::move(end)); },
                    .on_errors = {},
                    .kept_error_bytes = kMaxErrorBytes,
                    .errors_held = false})
             : Expected<std::unique_ptr<sys::Process>>(std::unexpected(errors.error()));
  if (!process) {
    // No process to end: the instance goes at once, having said why.
    fail_before_port(*instance, "failed to start the server: " + process.error().message());
    return;
  }
  instance->process = std::move(*process);
  instance->port_timer = loop_.add_timer(Clock::now() + settings_.port_limit, [this, self] {
    self->port_timer.reset();
    fail_before_port(
        *self, "announced no port within " + std::to_string(settings_.port_limit.count()) + " s");
    stop_instance(*self);
  });
  live_ = std::move(instance);
}

void NodeServer::on_output(Instance& instance, std::string_view bytes) {
  const bool had_port = instance.stream.port().has_value();
  instance.stream.feed(bytes);
  if (instance.pause_timer) loop_.cancel(*instance.pause_timer);
  instance.pause_timer.reset();
  if (!instance.stream.failure() && instance.stream.port_pending()) {
    // The server writes nothing after its port until a test has run: a pause ends its digits.
    instance.pause_timer = loop_.add_timer(Clock::now() + settings_.port_pause, [this, &instance] {
      instance.pause_timer.reset();
      instance.stream.end_port();
      take_stream(instance, false);
    });
  }
  take_stream(instance, had_port);
}

void NodeServer::take_stream(Instance& instance, bool had_port) {
  if (!had_port && instance.stream.port()) on_port(instance);
  while (instance.stream.has_result()) on_result(instance, instance.stream.take_result());
  if (const std::optional<Error>& failure = instance.stream.failure()) {
    const std::string cause = "the server wrote what is not a result: " + failure->message();
    if (instance.stream.port()) {
      fail_test(instance, cause);
    } else {
      fail_before_port(instance, cause);
    }
    stop_instance(instance);
  }
}

void NodeServer::on_port(Instance& instance) {
  if (instance.port_timer) loop_.cancel(*instance.port_timer);
  instance.port_timer.reset();
  if (!hello_sent_) {
    hello_sent_ = true;
    port_ = static_cast<std::uint16_t>(*instance.stream.port());
    on_message_(HelloMessage{.node = settings_.node, .port = port_, .address = settings_.address});
  }
  if (instance.round) on_message_(ReadyMessage{.round = *instance.round});
}

void NodeServer::on_result(Instance& instance, iperf::NetworkResult result) {
  if (instance.tested) return;
  instance.tested = true;
  // Only the first: whatever the instance measures after it belongs to no round.
  if (instance.round)
    on_message_(ServerMessage{{.round = *instance.round, .result = std::move(result)}});
  if (!stopping_ && live_.get() == &instance) {
    spare_wanted_ = !pending_round_;
    stop_instance(instance);
  }
}

void NodeServer::fail_before_port(Instance& instance, std::string cause) {
  if (!instance.failure.empty() || instance.stream.port()) return;
  instance.failure = cause;
  if (!hello_sent_) {
    hello_sent_ = true;
    down_ = cause;
    on_message_(HelloMessage{.node = settings_.node, .down = cause});
  }
  if (instance.round) {
    // Its ready says it: nothing more comes of this round.
    on_message_(ReadyMessage{.round = *instance.round, .down = std::move(cause)});
    instance.round.reset();
  }
}

void NodeServer::fail_test(Instance& instance, std::string cause) {
  if (instance.tested) return;
  instance.tested = true;
  if (instance.round)
    on_message_(ServerMessage{{.round = *instance.round, .error = std::move(cause)}});
}

void NodeServer::stop_instance(Instance& instance) {
  if (instance.stopping) return;
  instance.stopping = true;
  if (instance.process && !instance.process->ended()) {
    instance.process->stop(SIGTERM, kServerStopGrace);
  }
}

void NodeServer::on_end(Instance& instance, sys::ProcessEnd end) {
  if (instance.port_timer) loop_.cancel(*instance.port_timer);
  if (instance.pause_timer) loop_.cancel(*instance.pause_timer);
  instance.port_timer.reset();
  instance.pause_timer.reset();
  if (!instance.stopping) {
    const StepEnd ending{.status = std::move(end.status),
                         .error_output = std::move(end.kept_errors),
                         .killed = end.killed};
    if (!instance.stream.port()) {
      fail_before_port(instance, ending_of(ending));
    } else {
      fail_test(instance, "the server ended: " + ending_of(ending));
    }
  }
  if (live_.get() == &instance) retire_live();
  if (stopping_) {
    on_ended_();
    return;
  }
  if (!port_) return;
  if (pending_round_) {
    const std::uint64_t round = *pending_round_;
    pending_round_.reset();
    start_instance(*port_, round);
  } else if (spare_wanted_) {
    spare_wanted_ = false;
    start_instance(*port_, std::nullopt);
  }
}

void NodeServer::retire_live() {
  retired_.push_back(std::move(live_));
  // The handler running now is the instance's own: it goes once the handler has returned.
  if (!retire_timer_) {
    retire_timer_ = loop_.add_timer(Clock::now(), [this] {
      retire_timer_.reset();
      retired_.clear();
    });
  }
}

}  // namespace orvo::mesh::agent
