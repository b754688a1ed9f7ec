// The server run of iperf3: start, decoding task and readiness wait.
#include "pkg/benchmarks/server_run.hpp"

#include <chrono>
#include <csignal>
#include <memory>
#include <new>
#include <optional>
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
// ends it early: iperf3 is killed, since nothing reads its reports any more, and `failure` says
// why for whoever joins this task.
void decode_reports(sys::Fd out, ResultChannel& results,
                    const std::shared_ptr<const sys::Child>& process,
                    std::optional<Error>& failure) {
  try {
    ReportStreamReader reader([&](Expected<Iperf3Report> report) {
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
    (void)process->kill(SIGKILL);
    failure.emplace(Error::wrap("failed to decode iperf3 output", Error("out of memory")));
  }
  out.reset();
  results.close();
}

}  // namespace

Expected<Iperf3Server> start_iperf3_server(ResultChannel& results, std::int64_t port,
                                           SignalShutdown::EndProcess on_signal) {
  if (port == 0) {
    const Expected<int> free_port = sys::find_free_port();
    if (!free_port) {
      return std::unexpected(Error::wrap("failed to find available port", free_port.error()));
    }
    port = *free_port;
  }
  const Expected<std::string> path = sys::look_path(kIperf3);
  Expected<sys::Pipe> pipe = sys::make_pipe();
  if (!pipe) return std::unexpected(Error::wrap("failed to get stdout pipe", pipe.error()));
  if (!path) return std::unexpected(start_failure(path.error()));
  const bool idle_timeout = takes_idle_timeout(*path);
  const std::vector<std::string> argv = server_arguments(port, idle_timeout);

  Expected<sys::Child> child = sys::spawn(*path, argv, {.stdout_fd = pipe->write.get()});
  pipe->write.reset();
  if (!child) return std::unexpected(start_failure(child.error()));
  auto process = std::make_shared<sys::Child>(std::move(*child));

  Expected<SignalShutdown> shutdown = SignalShutdown::start(process, std::move(on_signal));
  if (!shutdown) return std::unexpected(start_failure(std::move(shutdown.error())));
  auto decode_failure = std::make_unique<std::optional<Error>>();
  Expected<std::jthread> decoder = sys::start_thread(
      decode_reports, std::move(pipe->read), std::ref(results), process, std::ref(*decode_failure));
  if (!decoder) return std::unexpected(start_failure(std::move(decoder.error())));
  return Iperf3Server{.process = std::move(process),
                      .port = port,
                      .idle_timeout = idle_timeout,
                      .shutdown = std::move(*shutdown),
                      .decode_failure = std::move(decode_failure),
                      .decoder = std::move(*decoder)};
}

Readiness wait_until_listening(const sys::Child& process, std::int64_t port) {
  constexpr auto kLimit = std::chrono::seconds(10);
  constexpr int kPollMs = 2;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    const Expected<bool> listening =
        sys::holds_listening_socket(process.pid(), static_cast<int>(port));
    if (!listening) return Readiness::kUnknown;
    if (*listening) return Readiness::kListening;
    // Sleeping on the process itself notices its end at once.
    if (process.ended_within(kPollMs)) return Readiness::kEnded;
    if (std::chrono::steady_clock::now() >= deadline) return Readiness::kUnknown;
  }
}

}  // namespace orvo::benchmarks
