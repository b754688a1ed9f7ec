// The client run of iperf3.
#include "pkg/benchmarks/client_run.hpp"

#include <fcntl.h>

#include <new>
#include <utility>
#include <vector>

#include "pkg/benchmarks/iperf3_command.hpp"
#include "pkg/benchmarks/report_reader.hpp"
#include "pkg/benchmarks/statistics.hpp"
#include "sys/child.hpp"
#include "sys/chunked_read.hpp"
#include "sys/exit_status.hpp"
#include "sys/fd.hpp"
#include "sys/look_path.hpp"
#include "text/quote.hpp"

namespace orvo::benchmarks {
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

Expected<NetworkResult> run_iperf3_client(const std::string& host, std::int64_t port,
                                          std::uint64_t duration) {
  const Expected<std::string> path = sys::look_path(kIperf3);
  if (!path) return std::unexpected(client_failure(path.error()));
  Expected<sys::Pipe> pipe = sys::make_pipe();
  if (!pipe) return std::unexpected(client_failure(pipe.error()));
  (void)::fcntl(pipe->read.get(), F_SETPIPE_SZ, kPipeBytes);  // a hint: the default size works too

  const std::vector<std::string> argv = client_arguments(host, port, duration);
  Expected<sys::Child> child = sys::spawn(*path, argv, {.stdout_fd = pipe->write.get()});
  pipe->write.reset();  // the child holds its own copy; ours would keep end of file away
  if (!child) return std::unexpected(client_failure(child.error()));

  // The pipe is drained to its end even once the report is known to be unreadable, so that iperf3
  // never blocks on a full pipe.
  ReportReader reader;
  Expected<void> read;
  Expected<Iperf3Report> report = std::unexpected(Error("no report"));
  try {
    read = sys::read_chunks(pipe->read, [&](std::string_view bytes) { reader.feed(bytes); });
    report = reader.finish();
  } catch (const std::bad_alloc&) {
    // Returning kills iperf3 (the Child's destructor) before anyone prints the failure.
    return std::unexpected(Error::wrap("failed to read iperf3 output", Error("out of memory")));
  }
  const Expected<sys::ExitStatus> status = child->wait();
  if (!status) return std::unexpected(client_failure(status.error()));
  if (!status->success()) return std::unexpected(exit_failure(*status, report));
  if (!read) return std::unexpected(client_failure(read.error()));
  if (!report) return std::unexpected(Error::wrap("failed to parse iperf3 output", report.error()));
  return analyze_report(*report);
}

}  // namespace orvo::benchmarks
