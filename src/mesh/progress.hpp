// A mesh run's progress on standard error: a line a round, never in the way of the run.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "mesh/mesh_engine.hpp"
#include "sys/event_loop.hpp"
#include "sys/output_queue.hpp"

namespace orvo::mesh {

// "round 3 of 7: 24 of 56 pairs measured, 2 failed, about 25 s left", without the time after the
// last round; after the schedule's rounds, one for each round of retries ("retry round 1, 2 pairs
// tried again: 56 of 56 pairs measured, 1 failed"). The time is rounded up: up to 99 s in seconds,
// then "about 12 min" (rounded) and from 100 minutes "about 2 h 5 min".
[[nodiscard]] std::string progress_line(const RoundProgress& progress);

// The progress lines written to `fd` through the loop, as it takes them. Not a terminal: each
// line ends in "\n" (a log). A terminal: each line rewrites the one before it ("\r", the line,
// "\x1b[K" to erase what is left of a longer one), and finish() ends it with "\n". Progress is
// advisory: a line never waits inside a write; while one is still being written only the latest
// that came after it waits (so at most two are held), and a failed write (a closed pipe) ends the
// progress without a word. Lives on the loop's thread, and must go before the loop does.
class ProgressOutput {
 public:
  ProgressOutput(sys::EventLoop& loop, int fd, bool terminal);
  ~ProgressOutput();
  ProgressOutput(const ProgressOutput&) = delete;
  ProgressOutput& operator=(const ProgressOutput&) = delete;

  void show(const RoundProgress& progress);

  // Once the loop has stopped: writes what is still held, and on a terminal the final "\n",
  // waiting on a loop of its own at most `limit` and not past a signal that comes on
  // `signal_fd` (-1: none), which it leaves pending for whoever writes next. What is not written
  // by then is dropped.
  void finish(int signal_fd, std::chrono::milliseconds limit);

 private:
  void write_held();
  void stop_watching();

  sys::EventLoop& loop_;
  int fd_;
  bool terminal_;
  sys::OutputQueue queue_;
  std::optional<std::string> waiting_;  // the latest line that came while another was written
  std::optional<sys::EventLoop::Id> watch_;
  bool shown_any_ = false;
  bool broken_ = false;
};

}  // namespace orvo::mesh
