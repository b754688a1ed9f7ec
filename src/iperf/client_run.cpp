// The client run of iperf3, on an event loop: its report, its end, the time limit and signals.
#include "iperf/client_run.hpp"

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "iperf/iperf3_command.hpp"
#include "iperf/report_reader.hpp"
#include "iperf/statistics.hpp"
#include "sys/event_loop.hpp"
#include "sys/exit_status.hpp"
#include "sys/fd.hpp"
#include "sys/look_path.hpp"
#include "sys/process.hpp"
#include "text/quote.hpp"

namespace orvo::iperf {
namespace {

// A larger pipe lets iperf3 write its final report without waiting for each of our reads.
constexpr int kPipeBytes = 1024 * 1024;

Error client_failure(Error cause) {
  return Error::wrap("failed to run iperf3 client", std::move(cause));
}

// iperf3 ended badly. Newer iperf3 writes its reason only into the JSON report and then exits 1,
// so a readable report's error text is the most useful thing to add to the exit status. The text
// is iperf3's, so it is escaped: it must not break the one line of the failure.
Error exit_failure(const sys::ExitStatus& status, const Expected<Iperf3Report>& report) {
  std::string message = sys::to_string(status);
  if (report && !report->error_text.empty()) {
    message.append(" (iperf3 error: ")
        .append(text::escape_controls(report->error_text))
        .append(")");
  }
  return client_failure(Error(std::move(message)));
}

}  // namespace

std::optional<std::uint64_t> client_time_limit(std::uint64_t duration) {
  if (duration == 0) return std::nullopt;
  return duration + kClientTimeLimitMargin;
}

Expected<NetworkResult> run_iperf3_client(const std::string& host, std::int64_t port,
                                          std::uint64_t duration, sys::SignalIntake& signals) {
  // Opened first, as it always was: whoever runs out of descriptors learns so before iperf3 starts.
  const Expected<int> signal_fd = signals.fd();
  if (!signal_fd) return std::unexpected(client_failure(signal_fd.error()));
  const Expected<std::string> path = sys::look_path(kIperf3);
  if (!path) return std::unexpected(client_failure(path.error()));
  Expected<sys::Pipe> pipe = sys::make_pipe();
  if (!pipe) return std::unexpected(client_failure(pipe.error()));
  (void)::fcntl(pipe->read.get(), F_SETPIPE_SZ, kPipeBytes);  // a hint: the default size works too

  const std::vector<std::string> argv = client_arguments(host, port, duration);
  sys::EventLoop loop;
  ReportReader reader;
  bool out_of_memory = false;
  std::optional<sys::ProcessEnd> end;  // set once iperf3 and its output have ended
  Expected<std::unique_ptr<sys::Process>> process =
      sys::Process::start(loop, *path, argv, {.output = std::move(*pipe), .errors = std::nullopt},
                          {.on_output =
                               [&](std::string_view bytes) {
                                 try {
                                   reader.feed(bytes);
                                 } catch (const std::bad_alloc&) {
                                   out_of_memory = true;
                                   loop.stop();
                                 }
                               },
                           .on_end =
                               [&](sys::ProcessEnd ended) {
                                 end = std::move(ended);
                                 loop.stop();
                               },
                           .on_errors = {},
                           .kept_error_bytes = 0,
                           .errors_held = false});
  if (!process) return std::unexpected(client_failure(process.error()));
  const auto started = sys::EventLoop::Clock::now();

  // The test should end after `duration` seconds; one that has not ended well after that is held
  // by something that will not let go (a stopped server, a stalled network).
  bool timed_out = false;
  const std::optional<std::uint64_t> limit = client_time_limit(duration);
  if (limit) {
    (void)loop.add_timer(started + std::chrono::seconds(*limit), [&] {
      timed_out = true;
      loop.stop();
    });
  }
  bool interrupted = false;
  if (*signal_fd >= 0) {
    (void)loop.watch(*signal_fd, POLLIN, [&](short) {
      if (signals.take_pending().value_or(0) != 0) {
        interrupted = true;
        loop.stop();
      }
    });
  }
  const Expected<void> ran = loop.run();
  if (!end) (*process)->abandon();  // everything of iperf3 ends here, whatever ended the loop
  if (interrupted) return std::unexpected(Error("interrupted"));
  if (out_of_memory) {
    return std::unexpected(Error::wrap("failed to read iperf3 output", Error("out of memory")));
  }
  if (timed_out) {
    return std::unexpected(
        client_failure(Error("test did not end within " + std::to_string(*limit) + " s")));
  }
  if (!ran) return std::unexpected(client_failure(ran.error()));

  Expected<Iperf3Report> report = std::unexpected(Error("no report"));
  try {
    report = reader.finish();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::wrap("failed to read iperf3 output", Error("out of memory")));
  }
  if (!end) return std::unexpected(client_failure(Error("iperf3 was not seen to end")));
  const Expected<sys::ExitStatus>& status = end->status;
  if (!status) return std::unexpected(client_failure(status.error()));
  if (!status->success()) return std::unexpected(exit_failure(*status, report));
  if (!end->output) return std::unexpected(client_failure(end->output.error()));
  if (!report) return std::unexpected(Error::wrap("failed to parse iperf3 output", report.error()));
  return analyze_report(*report);
}

}  // namespace orvo::iperf
