// Running a short command for its output.
#include "mesh/command_output.hpp"

#include <poll.h>

#include <memory>
#include <optional>
#include <utility>

#include "mesh/step.hpp"
#include "sys/event_loop.hpp"
#include "sys/syscall.hpp"

namespace orvo::mesh {
Expected<std::string> command_output(std::span<const std::string> argv, std::chrono::seconds limit,
                                     sys::SignalIntake& signals) {
  // argv must not be empty.
  const std::string& path = argv.front();
  // If the path has no '/', find_last_of returns npos, and adding 1 wraps it to 0, so the whole
  // string is the name. "/usr/bin/squeue" gives "squeue".
  const std::string name = path.substr(path.find_last_of('/') + 1);
  const Expected<int> signal_fd = signals.fd();
  if (!signal_fd) return std::unexpected(Error::wrap(name, signal_fd.error()));
  sys::EventLoop loop;
  std::string output;
  // This stays empty if the loop stops without the end callback having run.
  std::optional<StepEnd> end;
  Expected<std::unique_ptr<Step>> step = Step::start(
      loop, argv, [&](std::string_view bytes) { output.append(bytes); },
      [&](StepEnd ended) {
        end = std::move(ended);
        // Stopping the loop here is what lets run() return once the process has ended.
        loop.stop();
      });
  if (!step) return std::unexpected(Error::wrap(name, std::move(step.error())));
  bool late = false;
  // The timer only kills the step; the loop keeps running until the end callback, so `late` is
  // checked after run().
  const sys::EventLoop::Id timer = loop.add_timer(sys::EventLoop::Clock::now() + limit, [&] {
    late = true;
    (*step)->kill();
  });
  // A controller that is slow to answer must not keep a signal from ending the run: the command
  // goes at once, its group with it.
  int signal = 0;
  if (*signal_fd >= 0) {
    (void)loop.watch(*signal_fd, POLLIN, [&](short) {
      const Expected<int> taken = signals.take_pending();
      // A failed take or a zero is ignored. Only the first signal is kept, so a second one does
      // not kill again.
      if (!taken || *taken == 0 || signal != 0) return;
      signal = *taken;
      (*step)->kill();
    });
  }
  if (Expected<void> ran = loop.run(); !ran) {
    return std::unexpected(Error::wrap(name, std::move(ran.error())));
  }
  loop.cancel(timer);
  // A signal is reported before lateness, and both before the status. A killed process also ends
  // unsuccessfully, and otherwise that status would be reported instead.
  if (signal != 0) {
    return std::unexpected(Error(name + ": interrupted by " + sys::signal_name(signal)));
  }
  if (late) {
    return std::unexpected(
        Error(name + ": did not end within " + std::to_string(limit.count()) + " s"));
  }
  if (!end || !end->status) {
    return std::unexpected(
        Error::wrap(name, end ? std::move(end->status.error()) : Error("not seen to end")));
  }
  if (!end->status->success()) {
    std::string cause = sys::to_string(*end->status);
    // The last line of standard error, when there is one, follows the status after a colon.
    if (const std::string reason = end->last_error_line(); !reason.empty()) {
      cause += ": " + reason;
    }
    return std::unexpected(Error::wrap(name, Error(std::move(cause))));
  }
  return output;
}

}  // namespace orvo::mesh
