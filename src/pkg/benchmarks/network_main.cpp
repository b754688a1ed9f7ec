// The client run of iperf3 and the printing of results.
#include "pkg/benchmarks/network_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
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
