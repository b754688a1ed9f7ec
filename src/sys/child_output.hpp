// A child's output read on an event loop until it ends, and the child's end seen beside it: once
// the child itself has ended, whatever of its group still holds the output is given a short grace.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "sys/child.hpp"
#include "sys/child_end.hpp"
#include "sys/event_loop.hpp"
#include "sys/fd.hpp"

namespace orvo::sys {

// How long the output of a child that has ended is still read while a process it started holds
// the output open; then the group is killed and what the pipe holds is read.
inline constexpr std::chrono::milliseconds kOutputGrace{1000};

// Watches `child` and the reading end `output` of its output pipe on `loop`. Every piece read goes
// to `on_output`; once the child has ended and its output has reached its end (or the grace has
// passed, the rest of the group killed and what the pipe still held read), the group is ended and
// reaped and `on_done` runs with how the output ended: a failed read is its error. A handler
// may call pause(), resume() or stop() on this object. Lives on the loop's thread.
class ChildOutput {
 public:
  using OnOutput = std::function<void(std::string_view bytes)>;
  using OnDone = std::function<void(Expected<void> read)>;

  // Fails with "signalfd: <reason>".
  [[nodiscard]] static Expected<std::unique_ptr<ChildOutput>> watch(EventLoop& loop, Child& child,
                                                                    Fd output, OnOutput on_output,
                                                                    OnDone on_done);
  ~ChildOutput();
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  // Stops or starts reading the output, as a full consumer needs; the child's end is still seen.
  void pause();
  void resume();

  [[nodiscard]] bool paused() const noexcept { return paused_; }

  // Whether the child has ended (seen on the loop).
  [[nodiscard]] bool child_ended() const noexcept { return ended_; }

  // Looks whether the child has ended without waiting for its watch: where the kernel has no
  // pidfd, several children's watches share SIGCHLD, and one's signal may be taken by another's.
  void check_end() { on_child_end(); }

  // Ends the group now and stops watching; on_done is not called.
  void stop() noexcept;

 private:
  ChildOutput(EventLoop& loop, Child& child, ChildEnd end, Fd output, OnOutput on_output,
              OnDone on_done);

  void on_readable();
  void on_child_end();
  void on_grace_over();
  // Reads what the pipe holds without waiting for more, then the end.
  void read_what_is_left();
  void finish(Expected<void> read);
  void unwatch_all() noexcept;
  void close_output() noexcept;

  EventLoop& loop_;
  Child& child_;
  ChildEnd end_;
  Fd output_;
  OnOutput on_output_;
  OnDone on_done_;
  std::unique_ptr<char[]> buffer_;
  EventLoop::Id output_watch_ = 0;
  EventLoop::Id end_watch_ = 0;
  bool watching_ = false;
  bool output_watched_ = false;
  bool paused_ = false;
  bool ended_ = false;
  bool output_ended_ = false;
  bool grace_over_ = false;
  std::optional<EventLoop::Id> grace_timer_;
  std::optional<Error> read_failure_;
};

}  // namespace orvo::sys
