// The server run of iperf3 on one event loop.
#include "iperf/server_run.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "iperf/iperf3_command.hpp"
#include "iperf/report_reader.hpp"
#include "iperf/result_output.hpp"
#include "iperf/statistics.hpp"
#include "sys/event_loop.hpp"
#include "sys/exit_status.hpp"
#include "sys/fd.hpp"
#include "sys/look_path.hpp"
#include "sys/output_queue.hpp"
#include "sys/process.hpp"
#include "sys/tcp.hpp"

namespace orvo::iperf {
namespace {

using Clock = sys::EventLoop::Clock;

// How often the readiness wait looks at the group's sockets.
constexpr auto kReadinessStep = std::chrono::milliseconds(2);

Error start_failure(Error cause) {
  return Error::wrap("failed to start iperf3 server", std::move(cause));
}

NetworkResult undecodable_result(const Error& error) {
  return NetworkResult{.error_text = "failed to decode iperf3 output: " + error.message()};
}

// How the wait for a listening iperf3 ended.
enum class Readiness {
  kWaiting,
  kListening,  // a process of iperf3's group holds a listening socket on the port, or a result came
  kEnded,      // iperf3 ended before it listened
  kUnknown,    // /proc could not tell, or iperf3 did not listen within the time limit
};

// One start of iperf3: the process on the loop, and what it reported so far.
struct Start {
  std::int64_t port = 0;
  std::unique_ptr<ReportStreamReader> reader;
  // Its standard error, when it has a pipe, held while the start may be given up.
  std::unique_ptr<sys::Process> process;
  std::deque<NetworkResult> held;  // results before the start is kept
  bool first_port_taken = false;   // the first report said that the port was taken
  int reports = 0;
  bool done = false;                                // iperf3 and its output have ended
  std::optional<Expected<sys::ExitStatus>> status;  // once done
};

// What every start of iperf3 shares: the program found on PATH, and whether it takes
// --idle-timeout, which costs a run of it to find out.
struct Iperf3Program {
  std::string path;
  bool idle_timeout = true;
};

class ServerRun {
 public:
  ServerRun(const ServerOptions& options, sys::SignalIntake& signals)
      : options_(options), signals_(signals) {}

  ServerOutcome run();

 private:
  // Starts iperf3 on `port`; fails with the outcome to report.
  std::optional<ServerOutcome> start_once(std::int64_t port, bool hold_stderr);
  Readiness wait_until_listening();
  void readiness_step();
  // Runs the loop until the current start's iperf3 and output have ended (or an end came).
  void run_until_done();
  [[nodiscard]] bool lost_its_port() const;
  void keep();
  void on_report(Expected<Iperf3Report> report);
  void saw_listening();
  void announce_port();
  void on_output(std::string_view bytes);
  void on_done(sys::ProcessEnd end);
  void deliver(const NetworkResult& result);
  void write_pending();
  void fail(Error error);
  void on_signal();
  void pass_stderr(std::string_view bytes);
  void write_stderr_pending();
  void flush_stderr();
  void maybe_finish();
  [[nodiscard]] bool ended() const noexcept {
    return interrupted_ || failure_.has_value() || unencodable_;
  }

  const ServerOptions& options_;
  sys::EventLoop loop_;
  sys::SignalIntake& signals_;
  bool signals_watched_ = false;
  std::optional<Iperf3Program> program_;
  std::unique_ptr<Start> start_;
  sys::OutputQueue out_{STDOUT_FILENO};
  std::optional<sys::EventLoop::Id> stdout_watch_;
  sys::OutputQueue err_{STDERR_FILENO};  // iperf3's standard error, passed on, and our warning
  std::optional<sys::EventLoop::Id> stderr_out_watch_;
  bool kept_ = false;
  bool port_announced_ = false;
  Readiness readiness_ = Readiness::kWaiting;
  Clock::time_point readiness_deadline_;
  std::optional<sys::EventLoop::Id> readiness_timer_;
  bool interrupted_ = false;
  bool unencodable_ = false;
  std::optional<Error> failure_;
};

std::optional<ServerOutcome> ServerRun::start_once(std::int64_t port, bool hold_stderr) {
  const auto start_error = [](Error error) {
    return ServerOutcome{
        .status = 1, .prefix = "Error starting server:", .error = std::move(error)};
  };
  Expected<sys::Pipe> out = sys::make_pipe();
  if (!out) return start_error(Error::wrap("failed to get stdout pipe", out.error()));
  if (!program_) {
    const Expected<std::string> path = sys::look_path(kIperf3);
    if (!path) return start_error(start_failure(path.error()));
    program_ = Iperf3Program{.path = *path, .idle_timeout = takes_idle_timeout(*path)};
  }
  std::optional<sys::Pipe> err;
  if (hold_stderr) {
    Expected<sys::Pipe> made = sys::make_pipe();
    if (!made) return start_error(Error::wrap("failed to get stderr pipe", made.error()));
    err = std::move(*made);
  }
  const std::vector<std::string> argv = server_arguments(port, program_->idle_timeout);
  start_ = std::make_unique<Start>();
  start_->port = port;
  start_->reader = std::make_unique<ReportStreamReader>(
      [this](Expected<Iperf3Report> report) { on_report(std::move(report)); });
  // Standard error goes through our own queue, and iperf3's is read no further while it waits.
  Expected<std::unique_ptr<sys::Process>> process = sys::Process::start(
      loop_, program_->path, argv, {.output = std::move(*out), .errors = std::move(err)},
      {.on_output = [this](std::string_view bytes) { on_output(bytes); },
       .on_end = [this](sys::ProcessEnd end) { on_done(std::move(end)); },
       .on_errors = [this](std::string_view bytes) { pass_stderr(bytes); },
       .kept_error_bytes = 0,
       .errors_held = hold_stderr});
  if (!process) return start_error(start_failure(process.error()));
  start_->process = std::move(*process);

  if (!signals_watched_) {
    // Blocked since the action began: one that came meanwhile is pending here.
    const Expected<int> signals = signals_.fd();
    if (!signals) {
      return start_error(
          start_failure(Error::wrap("failed to take SIGINT and SIGTERM", signals.error())));
    }
    if (*signals >= 0) (void)loop_.watch(*signals, POLLIN, [this](short) { on_signal(); });
    signals_watched_ = true;
  }
  return std::nullopt;
}

void ServerRun::on_signal() {
  if (signals_.take_pending().value_or(0) == 0) return;
  // Nothing more is printed: what is queued is dropped, and iperf3's group goes now.
  interrupted_ = true;
  out_.clear();
  err_.clear();
  if (start_ && start_->process) start_->process->abandon();
  loop_.stop();
}

void ServerRun::fail(Error error) {
  if (ended()) return;
  failure_ = std::move(error);
  out_.clear();
  if (start_ && start_->process) start_->process->abandon();
  loop_.stop();
}

void ServerRun::on_output(std::string_view bytes) {
  try {
    start_->reader->feed(bytes);
  } catch (const std::bad_alloc&) {
    fail(Error::wrap("failed to decode iperf3 output", Error("out of memory")));
  }
}

void ServerRun::on_report(Expected<Iperf3Report> report) {
  if (start_->reports++ == 0) start_->first_port_taken = report && report->port_taken;
  // Only a report that says iperf3 could not listen is no proof that it did.
  if (!report || !report->listen_failed) saw_listening();
  NetworkResult result = report ? analyze_report(*report) : undecodable_result(report.error());
  if (kept_) {
    deliver(result);
  } else {
    start_->held.push_back(std::move(result));
  }
}

// A result has come, so iperf3 listened, whatever the looks at /proc saw: they see a listener only
// while it exists and the look runs, and a server held up for longer than iperf3 listened (a
// loaded machine) finds it ended without having seen it listen. The wait ends now, and the port
// comes before the result.
void ServerRun::saw_listening() {
  const bool waiting = readiness_ == Readiness::kWaiting;
  readiness_ = Readiness::kListening;
  if (kept_) {
    announce_port();
  } else if (waiting) {
    loop_.stop();
  }
}

void ServerRun::announce_port() {
  if (port_announced_ || !options_.print_port || ended()) return;
  port_announced_ = true;
  out_.push(std::to_string(start_->port), "failed to write port");
}

void ServerRun::on_done(sys::ProcessEnd end) {
  start_->status = std::move(end.status);
  try {
    start_->reader->finish();
    if (!end.output) on_report(std::unexpected(end.output.error()));
  } catch (const std::bad_alloc&) {
    fail(Error::wrap("failed to decode iperf3 output", Error("out of memory")));
  }
  start_->done = true;
  if (!kept_) {
    loop_.stop();
    return;
  }
  maybe_finish();
}

void ServerRun::deliver(const NetworkResult& result) {
  if (ended()) return;  // after an unencodable result too: its line is the last
  FormattedResult formatted;
  try {
    formatted = format_result(options_.json_output, result);
    out_.push(std::move(formatted.text), "failed to write result");
  } catch (const std::bad_alloc&) {
    fail(Error("failed to print result: out of memory"));
    return;
  }
  if (formatted.outcome == PrintOutcome::kUnencodable) {
    // The line that says so is the last thing printed; iperf3 goes, since its results would
    // reach nobody.
    unencodable_ = true;
    if (start_->process) start_->process->abandon();
  }
  write_pending();
}

void ServerRun::write_pending() {
  if (failure_ || interrupted_) return;
  if (out_.empty() && !stdout_watch_) {
    maybe_finish();
    return;
  }
  if (Expected<void> written = out_.write_ready(); !written) {
    fail(std::move(written.error()));
    return;
  }
  const bool pending = !out_.empty();
  if (pending && !stdout_watch_) {
    stdout_watch_ = loop_.watch(STDOUT_FILENO, POLLOUT, [this](short) { write_pending(); });
  } else if (!pending && stdout_watch_) {
    loop_.unwatch(*stdout_watch_);
    stdout_watch_.reset();
  }
  // iperf3's output waits while ours does, so that nothing piles up here.
  if (start_ && start_->process && !start_->done) {
    if (pending && !start_->process->output_paused()) {
      start_->process->pause_output();
    } else if (!pending && start_->process->output_paused()) {
      start_->process->resume_output();
    }
  }
  maybe_finish();
}

void ServerRun::maybe_finish() {
  if (!out_.empty()) return;
  if (unencodable_ || (start_ && start_->done)) loop_.stop();
}

void ServerRun::pass_stderr(std::string_view bytes) {
  err_.push(std::string(bytes), "failed to pass on iperf3's standard error");
  write_stderr_pending();
}

void ServerRun::write_stderr_pending() {
  if (interrupted_) return;
  // A failed write to standard error is dropped, as it always was: there is nowhere to report it.
  if (Expected<void> written = err_.write_ready(); !written) err_.clear();
  const bool pending = !err_.empty();
  if (pending && !stderr_out_watch_) {
    stderr_out_watch_ =
        loop_.watch(STDERR_FILENO, POLLOUT, [this](short) { write_stderr_pending(); });
  } else if (!pending && stderr_out_watch_) {
    loop_.unwatch(*stderr_out_watch_);
    stderr_out_watch_.reset();
    // For flush_stderr(); every other run of the loop looks at its own condition again.
    loop_.stop();
  }
  // iperf3's standard error waits while ours does, so that nothing piles up here.
  if (start_ && start_->process) {
    if (pending) {
      start_->process->pause_errors();
    } else {
      start_->process->resume_errors();
    }
  }
}

void ServerRun::flush_stderr() {
  write_stderr_pending();
  while (!err_.empty() && !interrupted_) {
    if (Expected<void> ran = loop_.run(); !ran) err_.clear();
  }
}

void ServerRun::readiness_step() {
  const Expected<bool> listening =
      sys::group_holds_listening_socket(start_->process->pid(), static_cast<int>(start_->port));
  // /proc that cannot tell, and a limit that has passed, both leave it unknown.
  const bool unknown =
      !listening || (!*listening && !start_->done && !start_->process->child_ended() &&
                     Clock::now() >= readiness_deadline_);
  if (unknown) {
    readiness_ = Readiness::kUnknown;
  } else if (*listening) {
    readiness_ = Readiness::kListening;
  } else if (start_->done || start_->process->child_ended()) {
    readiness_ = Readiness::kEnded;
  }
  if (readiness_ != Readiness::kWaiting) {
    loop_.stop();
    return;
  }
  readiness_timer_ = loop_.add_timer(Clock::now() + kReadinessStep, [this] {
    readiness_timer_.reset();
    readiness_step();
  });
}

Readiness ServerRun::wait_until_listening() {
  readiness_ = Readiness::kWaiting;
  readiness_deadline_ = Clock::now() + std::chrono::seconds(kReadinessLimitSeconds);
  readiness_step();
  while (readiness_ == Readiness::kWaiting && !ended()) {
    if (Expected<void> ran = loop_.run(); !ran) {
      fail(Error::wrap("failed to start iperf3 server", ran.error()));
    }
    if (start_->done && readiness_ == Readiness::kWaiting) readiness_ = Readiness::kEnded;
  }
  if (readiness_timer_) loop_.cancel(*readiness_timer_);
  readiness_timer_.reset();
  return readiness_;
}

void ServerRun::run_until_done() {
  while (!start_->done && !ended()) {
    if (Expected<void> ran = loop_.run(); !ran) fail(ran.error());
  }
}

bool ServerRun::lost_its_port() const {
  return start_->first_port_taken && start_->held.size() == 1;
}

void ServerRun::keep() {
  kept_ = true;
  if (!program_->idle_timeout) {
    err_.push(
        "Warning: this iperf3 has no --idle-timeout: a test whose client vanishes can keep "
        "this server busy\n",
        "failed to write warning");
    write_stderr_pending();
  }
  // What iperf3 wrote to standard error before it listened (or ended) comes out now, after our
  // own warning, and the rest as it comes.
  start_->process->release_errors();
  // The port is announced only once iperf3 listens on it, so that whoever reads it can connect at
  // once; an iperf3 that ends before it listens gets no announcement unless a result of it comes.
  if (readiness_ != Readiness::kEnded) announce_port();
  std::deque<NetworkResult> held = std::move(start_->held);
  for (const NetworkResult& result : held) deliver(result);
  write_pending();
}

ServerOutcome ServerRun::run() {
  const bool chosen = options_.port == 0;
  for (int start = 1;; ++start) {
    std::int64_t port = options_.port;
    if (chosen) {
      const Expected<int> free_port = sys::find_free_port();
      if (!free_port) {
        return {.status = 1,
                .prefix = "Error starting server:",
                .error = Error::wrap("failed to find available port", free_port.error())};
      }
      port = *free_port;
    }
    // Only a start that may still be given up needs its standard error held back.
    const bool may_give_up = chosen && start < kStartsOnChosenPorts;
    if (std::optional<ServerOutcome> failed = start_once(port, may_give_up)) return *failed;
    const Readiness readiness = wait_until_listening();
    if (ended()) break;
    if (!may_give_up || readiness != Readiness::kEnded) break;
    run_until_done();
    if (ended() || !lost_its_port()) break;
    // Given up: its group is ended and reaped, and its standard error dropped unread. A signal
    // that comes meanwhile stays pending for the next start's loop.
    start_.reset();
  }
  if (!ended()) {
    keep();
    // An unencodable result's line is still written before the end.
    while (!interrupted_ && !failure_ && !(out_.empty() && (unencodable_ || start_->done))) {
      if (Expected<void> ran = loop_.run(); !ran) fail(ran.error());
    }
  }
  start_->process->abandon();
  // What iperf3 wrote to standard error, as far as it has been read, comes before our last line.
  if (failure_ || unencodable_) flush_stderr();
  if (interrupted_) return {.status = 1, .prefix = {}, .error = std::nullopt};
  if (failure_) return {.status = 1, .prefix = "Error running server:", .error = failure_};
  if (unencodable_) return {.status = 1, .prefix = {}, .error = std::nullopt};
  // Every result is out; so is everything iperf3 wrote to standard error, read at its end.
  flush_stderr();
  if (interrupted_) return {.status = 1, .prefix = {}, .error = std::nullopt};
  const Expected<sys::ExitStatus> status =
      start_->status.value_or(std::unexpected(Error("iperf3 was not seen to end")));
  if (!status) return {.status = 1, .prefix = "Error running server:", .error = status.error()};
  if (status->success()) return {};
  return {.status = 1,
          .prefix = "Error running server:",
          .error = Error("iperf3 server ended: " + sys::to_string(*status))};
}

}  // namespace

ServerOutcome serve(const ServerOptions& options, sys::SignalIntake& signals) {
  ServerRun run(options, signals);
  return run.run();
}

}  // namespace orvo::iperf
