// iperf3's command lines, and what the found iperf3 takes of them.
#include "iperf/iperf3_command.hpp"

#include <string_view>

#include "sys/child.hpp"
#include "sys/chunked_read.hpp"
#include "sys/exit_status.hpp"
#include "sys/fd.hpp"

namespace orvo::iperf {

std::vector<std::string> client_arguments(const std::string& host, std::int64_t port,
                                          std::uint64_t duration) {
  // Port and duration are written in decimal, and a duration of 0 is passed on as -t 0.
  return {kIperf3, "-c", host, "-p", std::to_string(port),    "-i",
          "0.75",  "-J", "-R", "-t", std::to_string(duration)};
}

std::vector<std::string> server_arguments(std::int64_t port, bool idle_timeout) {
  std::vector<std::string> argv = {kIperf3, "-s", "-J", "-p", std::to_string(port)};
  if (idle_timeout) argv.insert(argv.end(), {"--idle-timeout", "10"});
  return argv;
}

bool takes_idle_timeout(const std::string& path) {
  Expected<sys::Pipe> pipe = sys::make_pipe();
  // Every failure before the usage text is read answers true, the same answer as an iperf3 that
  // has the option.
  if (!pipe) return true;
  const std::vector<std::string> argv = {kIperf3, "--help"};
  Expected<sys::Child> child = sys::spawn(path, argv, {.stdout_fd = pipe->write.get()});
  // Our copy of the write end is closed, so the read sees end of file once iperf3 and its own copy
  // are gone.
  pipe->write.reset();
  if (!child) return true;
  // The option's name may straddle two reads, so the tail of the previous one is kept.
  constexpr std::string_view kOption = "--idle-timeout";
  std::string window;
  bool found = false;
  const Expected<void> read = sys::read_chunks(pipe->read, [&](std::string_view bytes) {
    if (found) return;
    window.append(bytes);
    found = window.find(kOption) != std::string::npos;
    // Only the last 14 bytes are kept, which is enough to join a name split as "--idle-" and
    // "timeout" across two reads.
    if (window.size() > kOption.size()) window.erase(0, window.size() - kOption.size());
  });
  // Waits only after the output is drained, so a child blocked on a full pipe cannot stall the
  // wait.
  const Expected<sys::ExitStatus> status = child->wait();
  if (!read || !status || !status->success()) return true;
  return found;
}

}  // namespace orvo::iperf
