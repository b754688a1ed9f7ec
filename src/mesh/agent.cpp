// A node's agent on one event loop: the run's commands in, its server's and its client's
// messages out.
#include "mesh/agent.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "iperf/client_run.hpp"
#include "iperf/result_json.hpp"
#include "mesh/agent_protocol.hpp"
#include "mesh/agent_server.hpp"
#include "mesh/client_outcome.hpp"
#include "mesh/result_stream.hpp"
#include "mesh/step.hpp"
#include "sys/event_loop.hpp"
#include "sys/fd.hpp"
#include "sys/interface_address.hpp"
#include "sys/output_queue.hpp"
#include "sys/process.hpp"
#include "sys/syscall.hpp"

namespace orvo::mesh::agent {
namespace {

using Clock = sys::EventLoop::Clock;

// How often the children's ends are looked at beside their own watches (kernels without pidfd).
constexpr std::chrono::milliseconds kEndCheckInterval{200};

// Beyond the client's own limit (the test's duration and 30 s): its start and its end.
constexpr std::uint64_t kClientMarginSeconds = 20;

// How long a client asked to stop (at its limit, or as the agent ends) is given before its group
// is killed.
constexpr std::chrono::milliseconds kClientStopGrace{1000};

// How long, once the children have ended, the messages still queued may keep the agent.
constexpr std::chrono::milliseconds kFlushLimit{2000};

// How long after a signal the agent waits for its standard input to end. Slurm signals a job's
// steps and its batch script apart, in no set order, when the job is cancelled or reaches its time
// limit: an agent that ended at once would have the run, which takes its own signal a moment
// later, fail the agent's pairs and settle the rounds after them, rather than leave them not
// measured. The run's own interrupt signals the agents too, and ends within a second of its signal.
constexpr std::chrono::milliseconds kSignalLinger{500};

// The most read from standard input at a time.
constexpr std::size_t kReadBytes = 64 * 1024;

// The message's frames; a result that cannot be framed (a figure that is no number) becomes its
// side's failure.
std::string frames_of(Message message) {
  // The figure that is no number named, as the result's own check names it.
  const auto not_a_measurement = [](const TestEnd& end) -> std::optional<std::string> {
    if (!end.result) return std::nullopt;
    const Expected<void> finite = iperf::require_finite_result(*end.result);
    if (finite) return std::nullopt;
    return finite.error().message();
  };
  if (auto* client = std::get_if<ClientMessage>(&message)) {
    if (std::optional<std::string> why = not_a_measurement(*client)) {
      message = ClientMessage{
          {.round = client->round, .error = "the client's result is not a measurement: " + *why}};
    }
  } else if (auto* server = std::get_if<ServerMessage>(&message)) {
    if (std::optional<std::string> why = not_a_measurement(*server)) {
      message = ServerMessage{
          {.round = server->round, .error = "the server's result is not a measurement: " + *why}};
    }
  }
  Expected<std::string> frames = frame_message(message);
  // Only a result's figures can fail to frame, and those are finite now.
  return frames ? std::move(*frames) : std::string();
}

class Agent {
 public:
  Agent(sys::EventLoop& loop, const AgentSettings& settings, sys::SignalIntake& signals)
      : loop_(loop),
        settings_(settings),
        signals_(signals),
        output_(STDOUT_FILENO),
        address_(settings.interface.empty() ? Expected<std::string>(std::string())
                                            : sys::interface_address(settings.interface)),
        server_(
            loop,
            {.node = settings.node,
             .command_line =
                 [this](std::uint16_t port) {
                   return settings_.command_lines.server(settings_.benchmark, port);
                 },
             .port_limit = settings.port_limit,
             .port_pause = settings.port_pause,
             .address = address_.value_or(std::string()),
             .unusable = address_ ? std::string() : address_.error().message()},
            [this](Message message) { send(std::move(message)); }, [this] { maybe_done(); }) {}

  ~Agent() {
    for (const std::optional<sys::EventLoop::Id>* timer :
         {&end_check_timer_, &flush_timer_, &client_timer_, &linger_timer_}) {
      if (*timer) loop_.cancel(**timer);
    }
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  Expected<void> start() {
    Expected<int> signal_fd = signals_.fd();
    if (!signal_fd) return std::unexpected(std::move(signal_fd.error()));
    if (*signal_fd >= 0) loop_.watch(*signal_fd, POLLIN, [this](short) { on_signal(); });
    input_watch_ = loop_.watch(STDIN_FILENO, POLLIN, [this](short) { on_input(); });
    output_watch_ = loop_.watch(STDOUT_FILENO, 0, [this](short) { write_output(); });
    watch_ends();
    server_.start();
    return {};
  }

  [[nodiscard]] AgentOutcome outcome() const { return {.status = status_, .error = error_}; }

 private:
  struct Client {
    std::unique_ptr<sys::Process> process;
    ResultStream stream{false};
    std::uint64_t round = 0;
    std::chrono::seconds limit{0};
    bool timed_out = false;
  };

  void on_signal() {
    // Two may be pending: the other is taken in the next round, and kills what still runs.
    (void)signals_.take_pending();
    if (finishing_) {
      // Slurm sends a step's tasks SIGTERM more than once as it ends a job: the wait goes on.
      kill_children();
      return;
    }
    lingering_ = true;
    linger_timer_ = loop_.add_timer(Clock::now() + kSignalLinger, [this] {
      linger_timer_.reset();
      end_linger();
    });
    finish(1);
  }

  void end_linger() {
    if (!lingering_) return;
    lingering_ = false;
    if (linger_timer_) loop_.cancel(*linger_timer_);
    linger_timer_.reset();
    if (input_watch_) loop_.unwatch(*input_watch_);
    input_watch_.reset();
    maybe_done();
  }

  void on_input() {
    char buffer[kReadBytes];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) return;
      end_linger();
      fail(Error::wrap("failed to read the run's commands", sys::syscall_error("read", errno)));
      return;
    }
    if (count == 0) {
      end_linger();
      finish(0);
      return;
    }
    std::string_view bytes(buffer, static_cast<std::size_t>(count));
    while (!bytes.empty() && !finishing_) {
      const std::size_t end = bytes.find('\n');
      line_.append(bytes.substr(0, end));
      if (line_.size() > kMaxCommandBytes) {
        fail(Error("a command of the run is longer than " + std::to_string(kMaxCommandBytes) +
                   " bytes"));
        return;
      }
      if (end == std::string_view::npos) return;
      bytes.remove_prefix(end + 1);
      std::string line = std::move(line_);
      line_.clear();
      take_line(line);
    }
  }

  void take_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    Expected<Command> command = parse_command(line);
    if (!command) {
      fail(std::move(command.error()));
      return;
    }
    std::visit([this](const auto& taken) { take(taken); }, *command);
  }

  void take(const PeersCommand& peers) { peers_ = peers; }

  void take(const ServeCommand& serve) { server_.serve(serve.round); }

  void take(const RunCommand& run) {
    if (!peers_) return;
    const std::optional<std::size_t> target = run.server_of(settings_.task, peers_->servers.size());
    if (!target || *target >= peers_->servers.size() || !peers_->servers[*target]) return;
    if (!address_) {
      // Its traffic would take another network than the one the run measures.
      send(ClientMessage{{.round = run.round, .error = address_.error().message()}});
      return;
    }
    if (client_ && !client_->process->ended()) {
      send(ClientMessage{
          {.round = run.round,
           .error = "the client of round " + std::to_string(client_->round) + " still runs"}});
      return;
    }
    start_client(run, *peers_->servers[*target]);
  }

  void start_client(const RunCommand& run, const ServerAddress& server) {
    retire_client();
    auto client = std::make_unique<Client>();
    client->round = run.round;
    client->limit = std::chrono::seconds(
        iperf::client_time_limit(run.duration).value_or(run.duration + 30) + kClientMarginSeconds);
    Client* const self = client.get();
    const std::vector<std::string> argv = settings_.command_lines.client(
        settings_.benchmark, server.address, server.port, run.duration);
    Expected<sys::Pipe> output = sys::make_pipe();
    Expected<sys::Pipe> errors = sys::make_pipe();
    if (!output || !errors) {
      fail_client(run.round, output ? errors.error() : output.error());
      return;
    }
    Expected<std::unique_ptr<sys::Process>> process = sys::Process::start(
        loop_, argv.front(), argv, {.output = std::move(*output), .errors = std::move(*errors)},
        {.on_output = [self](std::string_view bytes) { self->stream.feed(bytes); },
         .on_end = [this](sys::ProcessEnd end) { on_client_end(std::move(end)); },
         .on_errors = {},
         .kept_error_bytes = kMaxErrorBytes,
         .errors_held = false});
    if (!process) {
      fail_client(run.round, process.error());
      return;
    }
    client->process = std::move(*process);
    client_ = std::move(client);
    client_timer_ = loop_.add_timer(Clock::now() + client_->limit, [this] {
      client_timer_.reset();
      client_->timed_out = true;
      client_->process->stop(SIGTERM, kClientStopGrace);
    });
  }

  void fail_client(std::uint64_t round, const Error& error) {
    send(
        ClientMessage{{.round = round, .error = "failed to start the client: " + error.message()}});
  }

  void on_client_end(sys::ProcessEnd end) {
    if (client_timer_) loop_.cancel(*client_timer_);
    client_timer_.reset();
    if (!finishing_) {
      const StepEnd ending{.status = std::move(end.status),
                           .error_output = std::move(end.kept_errors),
                           .killed = end.killed};
      ClientOutcome outcome =
          client_outcome(client_->stream, ending,
                         client_->timed_out ? std::optional(client_->limit) : std::nullopt);
      send(ClientMessage{{.round = client_->round,
                          .result = std::move(outcome.result),
                          .error = std::move(outcome.error)}});
    }
    maybe_done();
  }

  // The ended client goes once the loop is out of its handlers.
  void retire_client() { old_client_ = std::move(client_); }

  void send(Message message) {
    if (output_failed_) return;
    output_.push(frames_of(std::move(message)), "failed to write the agent's messages");
    write_output();
  }

  void write_output() {
    if (output_failed_) return;
    Expected<void> written = output_.write_ready();
    if (!written) {
      output_failed_ = true;
      output_.clear();
      fail(std::move(written.error()));
    }
    if (output_watch_) loop_.set_events(*output_watch_, output_.empty() ? 0 : POLLOUT);
    maybe_done();
  }

  void fail(Error error) {
    if (!error_) error_ = std::move(error);
    finish(1);
  }

  void finish(int status) {
    if (finishing_) return;
    finishing_ = true;
    status_ = status;
    // A lingering agent reads its input on, taking no command, to see it end.
    if (input_watch_ && !lingering_) loop_.unwatch(*input_watch_);
    if (!lingering_) input_watch_.reset();
    if (client_timer_) loop_.cancel(*client_timer_);
    client_timer_.reset();
    server_.stop();
    if (client_ && !client_->process->ended()) client_->process->stop(SIGTERM, kClientStopGrace);
    maybe_done();
  }

  void kill_children() {
    server_.kill();
    if (client_ && !client_->process->ended()) client_->process->kill();
  }

  [[nodiscard]] bool children_ended() const noexcept {
    return server_.ended() && (!client_ || client_->process->ended());
  }

  void maybe_done() {
    if (!finishing_ || lingering_ || !children_ended()) return;
    if (output_.empty() || output_failed_) {
      loop_.stop();
      return;
    }
    // What is left is written as the reader takes it, for a while.
    if (!flush_timer_) {
      flush_timer_ = loop_.add_timer(Clock::now() + kFlushLimit, [this] {
        flush_timer_.reset();
        loop_.stop();
      });
    }
  }

  void watch_ends() {
    // Without pidfd every child's end is a SIGCHLD, and one's watch may take another's signal.
    end_check_timer_ = loop_.add_timer(Clock::now() + kEndCheckInterval, [this] {
      end_check_timer_.reset();
      server_.check_end();
      if (client_ && !client_->process->ended()) client_->process->check_end();
      watch_ends();
    });
  }

  sys::EventLoop& loop_;
  const AgentSettings& settings_;
  sys::SignalIntake& signals_;
  sys::OutputQueue output_;
  const Expected<std::string> address_;  // its own on settings_.interface, when one is named
  NodeServer server_;
  std::optional<PeersCommand> peers_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Client> old_client_;
  std::string line_;
  std::optional<sys::EventLoop::Id> input_watch_;
  std::optional<sys::EventLoop::Id> output_watch_;
  std::optional<sys::EventLoop::Id> end_check_timer_;
  std::optional<sys::EventLoop::Id> flush_timer_;
  std::optional<sys::EventLoop::Id> client_timer_;
  std::optional<sys::EventLoop::Id> linger_timer_;
  bool finishing_ = false;
  bool lingering_ = false;  // after a signal, until the input ends or kSignalLinger
  bool output_failed_ = false;
  int status_ = 0;
  std::optional<Error> error_;
};

}  // namespace

AgentOutcome run_agent(const AgentSettings& settings, sys::SignalIntake& signals) {
  sys::EventLoop loop;
  Agent agent(loop, settings, signals);
  if (Expected<void> started = agent.start(); !started) {
    return {.status = 1, .error = std::move(started.error())};
  }
  if (Expected<void> ran = loop.run(); !ran) return {.status = 1, .error = std::move(ran.error())};
  return agent.outcome();
}

}  // namespace orvo::mesh::agent
