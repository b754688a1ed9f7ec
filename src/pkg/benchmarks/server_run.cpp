// The server run of iperf3: start, decoding task, readiness wait, and a new start when the port
// chosen for it was taken.
#include "pkg/benchmarks/server_run.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/benchmarks/iperf3_command.hpp"
#include "pkg/benchmarks/report_reader.hpp"
#include "pkg/benchmarks/statistics.hpp"
#include "sys/chunked_read.hpp"
#include "sys/fd.hpp"
#include "sys/look_path.hpp"
#include "sys/tcp.hpp"
#include "sys/thread.hpp"

namespace orvo::benchmarks {
namespace {

Error start_failure(Error cause) {
  return Error::wrap("failed to start iperf3 server", std::move(cause));
}

NetworkResult undecodable_result(const Error& error) {
  return NetworkResult{.error_text = "failed to decode iperf3 output: " + error.message()};
}

// The decoding task: iperf3's output, report by report, into the result channel. Only the end of
// the output ends it; the reading end is closed before the channel, so that whoever sees the
// channel's end also knows that nothing reads iperf3's output any more. Running out of memory
// ends it early: iperf3 is killed, since nothing reads its reports any more, and `notes` says
// why for whoever joins this task.
void decode_reports(sys::Fd out, ResultChannel& results,
                    const std::shared_ptr<const sys::Child>& process, DecoderNotes& notes) {
  try {
    bool first = true;
    ReportStreamReader reader([&](Expected<Iperf3Report> report) {
      if (first) notes.first_port_taken = report && report->port_taken;
      first = false;
      results.send(report ? analyze_report(*report) : undecodable_result(report.error()));
    });
    const Expected<void> read =
        sys::read_chunks(out, [&](std::string_view bytes) { reader.feed(bytes); });
    if (read) {
      reader.finish();
    } else {
      results.send(undecodable_result(read.error()));
    }
  } catch (const std::bad_alloc&) {
    (void)process->kill_group(SIGKILL);
    notes.failure.emplace(Error::wrap("failed to decode iperf3 output", Error("out of memory")));
  }
  out.reset();
  results.close();
}

// What every start of iperf3 shares: the program found on PATH, and whether it takes
// --idle-timeout, which costs a run of it to find out.
struct Iperf3Program {
  std::string path;
  bool idle_timeout = true;
};

// One start of iperf3 on `port`, its output read by a decoding task of its own and, with
// `hold_stderr`, its standard error held in a pipe. `program` is found on the first start.
Expected<Iperf3Server> start_once(std::int64_t port, std::optional<Iperf3Program>& program,
                                  bool hold_stderr, const SignalShutdown::EndProcess& on_signal) {
  Expected<sys::Pipe> out = sys::make_pipe();
  if (!out) return std::unexpected(Error::wrap("failed to get stdout pipe", out.error()));
  if (!program) {
    const Expected<std::string> path = sys::look_path(kIperf3);
    if (!path) return std::unexpected(start_failure(path.error()));
    program = Iperf3Program{.path = *path, .idle_timeout = takes_idle_timeout(*path)};
  }
  std::optional<sys::Pipe> err;
  if (hold_stderr) {
    Expected<sys::Pipe> made = sys::make_pipe();
    if (!made) return std::unexpected(Error::wrap("failed to get stderr pipe", made.error()));
    err = std::move(*made);
  }
  const std::vector<std::string> argv = server_arguments(port, program->idle_timeout);

  Expected<sys::Child> child =
      sys::spawn(program->path, argv,
                 {.stdout_fd = out->write.get(),
                  .stderr_fd = err ? err->write.get() : sys::SpawnOptions::kInherit});
  out->write.reset();
  if (err) err->write.reset();
  if (!child) return std::unexpected(start_failure(child.error()));
  auto process = std::make_shared<sys::Child>(std::move(*child));

  Expected<SignalShutdown> shutdown = SignalShutdown::start(process, on_signal);
  if (!shutdown) return std::unexpected(start_failure(std::move(shutdown.error())));
  auto results = std::make_unique<ResultChannel>(1);
  auto notes = std::make_unique<DecoderNotes>();
  Expected<std::jthread> decoder = sys::start_thread(decode_reports, std::move(out->read),
                                                     std::ref(*results), process, std::ref(*notes));
  if (!decoder) return std::unexpected(start_failure(std::move(decoder.error())));
  return Iperf3Server{.process = std::move(process),
                      .port = port,
                      .idle_timeout = program->idle_timeout,
                      .shutdown = std::move(*shutdown),
                      .stderr_relay = err ? sys::Relay(std::move(err->read)) : sys::Relay(),
                      .results = std::move(results),
                      .notes = std::move(notes),
                      .decoder = std::move(*decoder)};
}

// For a start whose iperf3 ended before it listened: whether all it reported is that the port was
// taken. The results looked at are held for whoever prints them, should the start be kept.
bool lost_its_port(Iperf3Server& server) {
  std::optional<NetworkResult> first = server.results->receive();
  if (!first) return false;
  server.held.push_back(std::move(*first));
  // The decoder noted this before it sent the result just received.
  if (!server.notes->first_port_taken) return false;
  std::optional<NetworkResult> second = server.results->receive();
  if (!second) return true;
  server.held.push_back(std::move(*second));
  return false;
}

}  // namespace

std::optional<NetworkResult> Iperf3Server::next_result() {
  if (held.empty()) return results->receive();
  NetworkResult result = std::move(held.front());
  held.pop_front();
  return result;
}

Expected<void> Iperf3Server::pass_stderr() { return stderr_relay.start(STDERR_FILENO); }

Expected<Iperf3Server> start_iperf3_server(std::int64_t port,
                                           const SignalShutdown::EndProcess& on_signal) {
  const bool chosen = port == 0;
  std::optional<Iperf3Program> program;
  for (int start = 1;; ++start) {
    std::int64_t start_port = port;
    if (chosen) {
      const Expected<int> free_port = sys::find_free_port();
      if (!free_port) {
        return std::unexpected(Error::wrap("failed to find available port", free_port.error()));
      }
      start_port = *free_port;
    }
    // Only a start that may still be given up needs its standard error held back.
    const bool may_give_up = chosen && start < kStartsOnChosenPorts;
    Expected<Iperf3Server> server = start_once(start_port, program, may_give_up, on_signal);
    if (!server) return server;
    server->readiness = wait_until_listening(*server->process, start_port);
    if (!may_give_up || server->readiness != Readiness::kEnded || !lost_its_port(*server)) {
      return server;
    }
    // Given up: destroying it ends its tasks, reaps iperf3 and drops its standard error unread.
    // SIGINT and SIGTERM stay blocked meanwhile, so one that comes now waits for the next start's
    // signal thread.
  }
}

Readiness wait_until_listening(const sys::Child& process, std::int64_t port) {
  constexpr auto kLimit = std::chrono::seconds(10);
  constexpr int kPollMs = 2;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    const Expected<bool> listening =
        sys::group_holds_listening_socket(process.pid(), static_cast<int>(port));
    if (!listening) return Readiness::kUnknown;
    if (*listening) return Readiness::kListening;
    // Sleeping on the process itself notices its end at once.
    if (process.ended_within(kPollMs)) return Readiness::kEnded;
    if (std::chrono::steady_clock::now() >= deadline) return Readiness::kUnknown;
  }
}

}  // namespace orvo::benchmarks
