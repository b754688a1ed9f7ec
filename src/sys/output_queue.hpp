// Output written as the descriptor takes it, never waiting inside a write: a descriptor shared
// with other processes keeps its flags, blocking or not, and the loop waits for it instead.
#pragma once

#include <deque>
#include <string>

#include "base/error.hpp"
#include "sys/fd.hpp"

namespace orvo::sys {

// Pieces of text for one descriptor (our standard output), written in the order pushed. Each call
// of write_ready() writes what the descriptor takes at once and stops where it would wait: a
// non-blocking descriptor that says EAGAIN, or a pipe or socket that is full. Between the calls the
// caller waits for POLLOUT. Writes go in pieces no larger than PIPE_BUF, which a pipe that polls
// writable takes whole even when it blocks. A terminal, which polls writable with room for a byte
// and then blocks a larger write until it all fits, is written through a non-blocking open file
// of its own (the descriptor's file opened again), so its descriptor keeps its flags as well.
class OutputQueue {
 public:
  explicit OutputQueue(int fd) noexcept : fd_(fd) {}

  [[nodiscard]] int fd() const noexcept { return fd_; }

  // Queues `text`; a failure to write it is reported as "<context>: write: <reason>".
  void push(std::string text, std::string context);

  [[nodiscard]] bool empty() const noexcept { return pieces_.empty(); }

  // Drops everything still queued.
  void clear() noexcept { pieces_.clear(); }

  // Writes what the descriptor takes now. Fails with "<context>: write: <reason>" ("broken pipe",
  // "no space left on device", "bad file descriptor"); the failed piece and those after it stay
  // queued. Interrupting signals are retried.
  [[nodiscard]] Expected<void> write_ready();

 private:
  struct Piece {
    std::string text;
    std::string context;
    std::size_t written = 0;
  };

  // The descriptor the writes go to: fd_, or for a terminal a non-blocking opening of it.
  int write_fd();

  int fd_;
  bool socket_ = true;  // until a send() says otherwise
  bool examined_ = false;
  Fd terminal_;
  std::deque<Piece> pieces_;
};

}  // namespace orvo::sys
