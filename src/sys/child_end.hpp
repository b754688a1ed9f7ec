// What tells an event loop that a child has ended: its pidfd, or SIGCHLD where the kernel has none.
#pragma once

#include "base/error.hpp"
#include "sys/child.hpp"
#include "sys/fd.hpp"

namespace orvo::sys {

// A descriptor that becomes readable when `child` may have ended. With a pidfd that is the pidfd
// itself; without one, a signalfd for SIGCHLD, which a SignalIntake keeps blocked (open() asserts
// that it is blocked in the calling thread; a SIGCHLD that came before is seen only by ended()).
class ChildEnd {
 public:
  // Fails with "signalfd: <reason>".
  [[nodiscard]] static Expected<ChildEnd> open(const Child& child);

  [[nodiscard]] int fd() const noexcept { return fd_; }

  // Whether the child has ended (reaped or not). Takes the pending SIGCHLD first: one may come from
  // another child of ours.
  [[nodiscard]] bool ended(const Child& child) const;

 private:
  ChildEnd(int fd, Fd signals) noexcept : fd_(fd), signals_(std::move(signals)) {}

  int fd_;
  Fd signals_;  // the SIGCHLD signalfd, without a pidfd
};

}  // namespace orvo::sys
