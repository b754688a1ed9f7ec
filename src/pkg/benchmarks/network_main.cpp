// The client run of iperf3 and the printing of results.
#include "pkg/benchmarks/network_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <span>
#include <utility>

#include "pkg/benchmarks/iperf3_command.hpp"
#include "pkg/benchmarks/network_utils.hpp"
#include "pkg/benchmarks/report_reader.hpp"
#include "pkg/benchmarks/result_format.hpp"
#include "sys/child.hpp"
#include "sys/exit_status.hpp"
#include "sys/fd.hpp"
#include "sys/look_path.hpp"
#include "sys/tcp.hpp"

namespace orvo::benchmarks {
namespace {

// Pipe reads of this size keep the reader's work per byte low without holding much memory.
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr int kPipeSize = 1024 * 1024;

Error run_failure(Error cause) { return Error::wrap("failed to run iperf3 client", std::move(cause)); }

// iperf3 ended badly. Newer iperf3 writes its reason only into the JSON report and then exits 1,
// so a readable report's error text is the most useful thing to add to the exit status.
Error exit_failure(const sys::ExitStatus& status, const Expected<iperf3Result>& report) {
  std::string text = sys::to_string(status);
  if (report && !report->Error.empty()) {
    text.append(" (iperf3 error: ").append(report->Error).append(")");
  }
  return run_failure(Error(std::move(text)));
}

// Feeds everything the child writes to `reader` until end of file. The pipe is drained to the
// end even once the report is known to be unreadable, so that iperf3 never blocks on a full pipe.
Expected<void> read_output(const sys::Fd& out, ReportReader& reader) {
  std::array<char, kReadChunk> buffer;
  for (;;) {
    const Expected<std::size_t> got = sys::read_some(out, buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    reader.feed(std::string_view(buffer.data(), *got));
  }
}

void write_out(std::string_view text) { (void)sys::write_all(STDOUT_FILENO, text); }

NetworkResult failed_result(const Error& error) {
  NetworkResult result;
  result.Error = "failed to decode iperf3 output: " + error.message();
  return result;
}

// The decoding task: iperf3's output, report by report, into the result channel. Only the end of
// the output ends it; the reading end is closed before the channel, so that whoever sees the
// channel's end also knows that nothing reads iperf3's output any more.
void decode_reports(sys::Fd out, ResultChannel& results) {
  ReportStreamReader reader([&](Expected<iperf3Result> report) {
    results.send(report ? processOutput(*report) : failed_result(report.error()));
  });
  std::array<char, kReadChunk> buffer;
  for (;;) {
    const Expected<std::size_t> got = sys::read_some(out, buffer);
    if (!got) {
      results.send(failed_result(got.error()));
      break;
    }
    if (*got == 0) {
      reader.finish();
      break;
    }
    reader.feed(std::string_view(buffer.data(), *got));
  }
  out.reset();
  results.close();
}

}  // namespace

Expected<NetworkResult> NetworkClient(const std::string& host, std::int64_t port,
                                      std::uint64_t duration) {
  const Expected<std::string> path = sys::look_path(kIperf3);
  if (!path) return std::unexpected(run_failure(path.error()));
  Expected<sys::Pipe> pipe = sys::make_pipe();
  if (!pipe) return std::unexpected(run_failure(pipe.error()));
  (void)::fcntl(pipe->read.get(), F_SETPIPE_SZ, kPipeSize);

  const std::vector<std::string> argv = client_arguments(host, port, duration);
  Expected<sys::Child> child = sys::spawn(*path, argv, {.stdout_fd = pipe->write.get()});
  pipe->write.reset();  // the child holds its own copy; ours would keep end of file away
  if (!child) return std::unexpected(run_failure(child.error()));

  ReportReader reader;
  const Expected<void> read = read_output(pipe->read, reader);
  const Expected<sys::ExitStatus> status = child->wait();
  if (!status) return std::unexpected(run_failure(status.error()));
  Expected<iperf3Result> report = reader.finish();
  if (!status->success()) return std::unexpected(exit_failure(*status, report));
  if (!read) return std::unexpected(run_failure(read.error()));
  if (!report) return std::unexpected(Error::wrap("failed to parse iperf3 output", report.error()));
  return processOutput(*report);
}

Expected<NetworkServer> NetworkServerStart(ResultChannel& results, std::int64_t port) {
  if (port == 0) {
    const Expected<int> free_port = sys::find_free_port("localhost");
    if (!free_port) {
      return std::unexpected(Error::wrap("failed to find available port", free_port.error()));
    }
    port = *free_port;
  }
  const std::vector<std::string> argv = server_arguments(port);
  const Expected<std::string> path = sys::look_path(kIperf3);
  Expected<sys::Pipe> pipe = sys::make_pipe();
  if (!pipe) return std::unexpected(Error::wrap("failed to get stdout pipe", pipe.error()));
  if (!path) return std::unexpected(Error::wrap("failed to start iperf3 server", path.error()));

  Expected<sys::Child> child = sys::spawn(*path, argv, {.stdout_fd = pipe->write.get()});
  pipe->write.reset();
  if (!child) return std::unexpected(Error::wrap("failed to start iperf3 server", child.error()));

  NetworkServer server{.process = std::make_shared<sys::Child>(std::move(*child)), .port = port};
  handleSignals(server.process);
  server.decoder = std::jthread(decode_reports, std::move(pipe->read), std::ref(results));
  return server;
}

Readiness wait_until_listening(const sys::Child& process, std::int64_t port) {
  constexpr auto kLimit = std::chrono::seconds(10);
  constexpr int kPollMs = 2;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    const Expected<bool> listening = sys::holds_listening_socket(process.pid(), static_cast<int>(port));
    if (!listening) return Readiness::kUnknown;
    if (*listening) return Readiness::kListening;
    // Sleeping on the process itself notices its end at once.
    if (process.ended_within(kPollMs)) return Readiness::kEnded;
    if (std::chrono::steady_clock::now() >= deadline) return Readiness::kUnknown;
  }
}

void NetworkPrintResults(bool jsonOutput, NetworkResult& result) {
  if (jsonOutput) {
    const Expected<std::string> text = format_json(result);
    if (!text) {
      write_out(format_json_failure_line(text.error()));
      // Any thread may print; the process ends here without running other threads' clean-up.
      std::_Exit(EXIT_FAILURE);
    }
    write_out(*text);
    return;
  }
  if (!result.Error.empty()) {
    write_out(format_error_line(result.Error));
    return;
  }
  for (const std::string& line : format_text(result)) write_out(line);
}

}  // namespace orvo::benchmarks
