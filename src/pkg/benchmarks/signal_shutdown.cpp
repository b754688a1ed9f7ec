// The signal thread of the server.
#include "pkg/benchmarks/signal_shutdown.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <utility>

#include "sys/signals.hpp"
#include "sys/syscall.hpp"
#include "sys/thread.hpp"

namespace orvo::benchmarks {
namespace {

Error setup_failure(Error cause) {
  return Error::wrap("failed to take SIGINT and SIGTERM", std::move(cause));
}

// True once a signal is pending on `signals`; false once `stop` has been closed at its other end.
bool wait_for_signal_or_stop(const sys::Fd& signals, const sys::Fd& stop) {
  for (;;) {
    std::array<pollfd, 2> watched{{{.fd = signals.get(), .events = POLLIN, .revents = 0},
                                   {.fd = stop.get(), .events = POLLIN, .revents = 0}}};
    const int ready = sys::retry_eintr([&] { return ::poll(watched.data(), watched.size(), -1); });
    if (ready == -1) return false;
    if (watched[0].revents != 0) return true;
    if (watched[1].revents != 0) return false;
  }
}

}  // namespace

Expected<SignalShutdown> SignalShutdown::start(std::shared_ptr<const sys::Child> process,
                                               EndProcess end_process) {
  if (Expected<void> blocked = sys::block_signals({SIGINT, SIGTERM}); !blocked) {
    return std::unexpected(setup_failure(std::move(blocked.error())));
  }
  Expected<sys::Fd> signals = sys::open_signal_fd({SIGINT, SIGTERM});
  if (!signals) return std::unexpected(setup_failure(std::move(signals.error())));
  Expected<sys::Pipe> stop = sys::make_pipe();
  if (!stop) return std::unexpected(setup_failure(std::move(stop.error())));
  // Opened now, so that turning output away after a signal cannot fail for want of descriptors.
  Expected<sys::Fd> null = sys::open_fd("/dev/null", O_WRONLY);
  if (!null) return std::unexpected(setup_failure(std::move(null.error())));

  Expected<std::jthread> thread = sys::start_thread(
      [process = std::move(process), end_process = std::move(end_process),
       signals = std::move(*signals), stop = std::move(stop->read), null = std::move(*null)] {
        if (!wait_for_signal_or_stop(signals, stop)) return;
        // Killing iperf3 ends its output, perhaps inside a report, and the other tasks could
        // print that failure before the process is gone.
        (void)::dup2(null.get(), STDOUT_FILENO);
        (void)process->kill_group(SIGKILL);
        end_process();
      });
  if (!thread) return std::unexpected(setup_failure(std::move(thread.error())));
  return SignalShutdown(std::move(*thread), std::move(stop->write));
}

}  // namespace orvo::benchmarks
