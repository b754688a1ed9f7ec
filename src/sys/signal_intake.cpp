// Taking SIGINT, SIGTERM and SIGCHLD for a run, and giving them back.
#include "sys/signal_intake.hpp"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <time.h>

#include <cerrno>
#include <utility>

#include "sys/child.hpp"
#include "sys/descendants.hpp"
#include "sys/signals.hpp"
#include "sys/syscall.hpp"

namespace orvo::sys {

Expected<SignalIntake> SignalIntake::take(Options options) {
  SignalIntake intake;
  sigemptyset(&intake.served_);
  // Ignored by the parent (a script's background job, nohup): the signal is not meant for us, and
  // is neither blocked nor served.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (signal == SIGHUP && !options.hangup) continue;
    if (!is_ignored(signal)) sigaddset(&intake.served_, signal);
  }
  sigset_t blocked = intake.served_;
  sigaddset(&blocked, SIGCHLD);
  // pthread_sigmask returns the error number instead of setting errno.
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &blocked, &intake.saved_mask_); err != 0) {
    return std::unexpected(syscall_error("pthread_sigmask", err));
  }
  intake.owns_ = true;  // from here on, the destructor puts back what has been changed
  if (::sigaction(SIGCHLD, nullptr, &intake.saved_child_action_) == -1) {
    return std::unexpected(syscall_error("sigaction", errno));
  }
  if (Expected<void> reset = default_action(SIGCHLD); !reset) {
    return std::unexpected(std::move(reset.error()));
  }
  intake.child_action_set_ = true;
  if (options.subreaper) {
    int subreaper = 0;
    // Unknown (EINVAL under qemu's user mode): become_subreaper() then does nothing either.
    if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0) intake.saved_subreaper_ = subreaper;
    if (Expected<void> reaper = become_subreaper(); !reaper) {
      return std::unexpected(std::move(reaper.error()));
    }
    intake.subreaper_ = true;
  }
  return intake;
}

SignalIntake::SignalIntake(SignalIntake&& other) noexcept
    : owns_(std::exchange(other.owns_, false)),
      served_(other.served_),
      saved_mask_(other.saved_mask_),
      saved_child_action_(other.saved_child_action_),
      child_action_set_(other.child_action_set_),
      subreaper_(other.subreaper_),
      saved_subreaper_(other.saved_subreaper_),
      fd_(std::move(other.fd_)),
      taken_(other.taken_) {}

SignalIntake::~SignalIntake() {
  if (!owns_) return;
  if (subreaper_) (void)end_descendants();
  fd_.reset();
  const timespec now{};
  for (int taken = 0; taken < 64 && ::sigtimedwait(&served_, nullptr, &now) > 0; ++taken) {
  }
  if (subreaper_) (void)::prctl(PR_SET_CHILD_SUBREAPER, saved_subreaper_);
  if (child_action_set_) (void)::sigaction(SIGCHLD, &saved_child_action_, nullptr);
  (void)::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

bool SignalIntake::serves(int signal) const noexcept { return sigismember(&served_, signal) == 1; }

Expected<int> SignalIntake::fd() {
  if (!serves(SIGINT) && !serves(SIGTERM) && !serves(SIGHUP)) return -1;
  if (!fd_.valid()) {
    const int fd = ::signalfd(-1, &served_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd == -1) return std::unexpected(syscall_error("signalfd", errno));
    fd_ = Fd(fd);
  }
  return fd_.get();
}

Expected<int> SignalIntake::take_pending() {
  const Expected<int> descriptor = fd();
  if (!descriptor) return descriptor;
  if (*descriptor < 0) return 0;
  const Expected<int> signal = read_signal(*descriptor);
  if (signal && *signal != 0) taken_ = *signal;
  return signal;
}

}  // namespace orvo::sys
