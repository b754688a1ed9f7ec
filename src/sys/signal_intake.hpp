// The one way a program takes the signals that end its run: blocked from the start, read from a
// signalfd by its event loop, and what the parent left ignored kept ignored.
#pragma once

#include <signal.h>

#include "base/error.hpp"
#include "sys/fd.hpp"

namespace orvo::sys {

// While this lives, the process serves SIGINT and SIGTERM (and SIGHUP when asked) through a
// descriptor for an event loop, and SIGCHLD stays pending for whoever reads a child's end from a
// signalfd (sys::ChildEnd, on a kernel without pidfd). A function that takes a SignalIntake relies
// on that state.
//
// Move-only; one at a time in a process. Use it from the thread that took it.
class SignalIntake {
 public:
  struct Options {
    // Makes this process the subreaper of its descendants (become_subreaper()) while the intake
    // lives, and ends every descendant still there at its end (end_descendants()): nothing that
    // the run started outlives it.
    bool subreaper = false;
    // Serves SIGHUP too, as SIGINT and SIGTERM are (unless the parent left it ignored, as nohup
    // does): the end of a terminal or of a session then ends the run as they do.
    bool hangup = false;
  };

  // Blocks SIGCHLD, and SIGINT and SIGTERM unless whoever started this process left them ignored
  // (then they stay ignored and are not served), in the calling thread: threads started afterwards
  // inherit the mask, so take it before starting any. A served signal that comes from then on
  // waits, pending, for the loop. Puts SIGCHLD at its default action (ignored, the kernel would
  // reap our children unseen) and, with `options.subreaper`, makes this process the subreaper.
  // Fails with the step's error ("pthread_sigmask: <reason>", "sigaction: <reason>", "prctl:
  // <reason>"), having put back what it changed.
  [[nodiscard]] static Expected<SignalIntake> take(Options options);
  [[nodiscard]] static Expected<SignalIntake> take() { return take(Options{}); }

  SignalIntake(SignalIntake&& other) noexcept;
  SignalIntake& operator=(SignalIntake&& other) = delete;
  SignalIntake(const SignalIntake&) = delete;
  SignalIntake& operator=(const SignalIntake&) = delete;

  // With the subreaper option, ends every descendant still there first. Then takes the served
  // signals still pending (one that came once the run was over has nothing left to end: it must
  // not end the process by its default action as the mask is put back), and puts back the signal
  // mask, SIGCHLD's action and the subreaper setting as they were.
  ~SignalIntake();

  // Whether `signal` (SIGINT, SIGTERM, or SIGHUP with Options::hangup) is served: false for one
  // the parent left ignored, and for SIGHUP without Options::hangup.
  [[nodiscard]] bool serves(int signal) const noexcept;

  // A non-blocking, close-on-exec signalfd that is readable while a served signal is pending, for
  // the loop to watch for POLLIN; -1 when none is served (nothing to watch). Opened at the first
  // call, so that a program takes its descriptors in the order it always took them; the same one
  // after that. Fails with "signalfd: <reason>".
  [[nodiscard]] Expected<int> fd();

  // Takes one pending served signal from fd() and returns its number, or 0 when none is pending
  // (always, when none is served); taken() says it from then on. Fails like fd(), or with
  // "read: <reason>".
  [[nodiscard]] Expected<int> take_pending();

  // The last signal take_pending() returned; 0 while none has come.
  [[nodiscard]] int taken() const noexcept { return taken_; }

 private:
  SignalIntake() = default;

  bool owns_ = false;  // false once moved from: nothing to put back
  sigset_t served_{};  // SIGINT and SIGTERM, less those left ignored
  sigset_t saved_mask_{};
  struct sigaction saved_child_action_{};
  bool child_action_set_ = false;
  bool subreaper_ = false;
  int saved_subreaper_ = 0;
  Fd fd_;
  int taken_ = 0;
};

}  // namespace orvo::sys
