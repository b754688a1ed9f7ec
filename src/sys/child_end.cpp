// The end of a child as an event.
#include "sys/child_end.hpp"

#include <signal.h>

#include "sys/signals.hpp"

namespace orvo::sys {

Expected<ChildEnd> ChildEnd::open(const Child& child) {
  if (child.pidfd() >= 0) return ChildEnd(child.pidfd(), Fd());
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
