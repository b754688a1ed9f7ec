// The end of a child as an event.
#include "sys/child_end.hpp"

#include <pthread.h>
#include <signal.h>

#include <cassert>

#include "sys/signals.hpp"

namespace orvo::sys {

namespace {

[[maybe_unused]] bool child_signal_blocked() {
  sigset_t mask;
  sigemptyset(&mask);
  return ::pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGCHLD) == 1;
}

}  // namespace

Expected<ChildEnd> ChildEnd::open(const Child& child) {
  if (child.pidfd() >= 0) return ChildEnd(child.pidfd(), Fd());
  // Unblocked, SIGCHLD is discarded at its default action and never reaches the signalfd.
  assert(child_signal_blocked());
  Expected<Fd> signals = open_signal_fd({SIGCHLD});
  if (!signals) return std::unexpected(std::move(signals.error()));
  const int fd = signals->get();
  return ChildEnd(fd, std::move(*signals));
}

bool ChildEnd::ended(const Child& child) const {
  if (signals_.valid()) drain_signals(signals_);
  return child.has_ended();
}

}  // namespace orvo::sys
