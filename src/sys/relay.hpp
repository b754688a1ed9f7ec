// Passing on what a child writes to a pipe, once it is known to be wanted, or dropping it unread.
#pragma once

#include <thread>

#include "base/error.hpp"
#include "sys/fd.hpp"

namespace orvo::sys {

// The reading end of a pipe, held unread until it is decided what becomes of its bytes: then
// either copied on by a thread of its own as they come, or dropped. While held, the writer can
// fill the pipe's buffer (64 KiB on Linux) and then waits. An empty Relay holds nothing and does
// nothing. Use it from one thread.
class Relay {
 public:
  Relay() = default;
  explicit Relay(Fd from) noexcept : from_(std::move(from)) {}

  // Starts the thread that copies everything from the pipe to `to_fd` until the pipe's end. A
  // write that fails ends the copying but not the reading, so that the writer is never left
  // waiting on a full pipe. Fails with "failed to start a thread: <reason>"; the pipe is dropped
  // then.
  [[nodiscard]] Expected<void> start(int to_fd);

  // Closes the pipe unread: what it held is dropped, and the writer's later writes fail.
  void drop() noexcept { from_.reset(); }

  // Waits until the copying has reached the end of the pipe, that is until every writer has closed
  // it. Destroying a started Relay does the same.
  void join();

 private:
  Fd from_;
  std::jthread thread_;
};

}  // namespace orvo::sys
