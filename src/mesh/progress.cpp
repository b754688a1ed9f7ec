// A mesh run's progress lines, and their writing that never holds the run.
#include "mesh/progress.hpp"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace orvo::mesh {
namespace {

// Passed with every line pushed onto the queue, so each progress line carries the same context.
constexpr char kContext[] = "failed to write the progress";

// Adds "s" to the noun unless the count is 1: "1 pair", "2 pairs", "0 pairs".
std::string counted(std::size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string about(std::chrono::duration<double> left) {
  // Rounds up and never says less than 1 s. Up to 99 s stays in seconds; 150 s gives (150 + 30) /
  // 60 = 3 min; 6000 s gives 100 min, shown as "about 1 h 40 min left".
  const auto seconds = static_cast<std::uint64_t>(std::max(1.0, std::ceil(left.count())));
  if (seconds < 100) return "about " + std::to_string(seconds) + " s left";
  const std::uint64_t minutes = (seconds + 30) / 60;
  if (minutes < 100) return "about " + std::to_string(minutes) + " min left";
  return "about " + std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) +
         " min left";
}

}  // namespace

std::string progress_line(const RoundProgress& progress) {
  // A retry_round of zero marks one of the schedule's own rounds.
  std::string line =
      progress.retry_round == 0
          ? "round " + std::to_string(progress.round) + " of " + std::to_string(progress.rounds)
          : "retry round " + std::to_string(progress.retry_round) + ", " +
                counted(progress.pairs_retried, "pair") + " tried again";
  line += ": " + std::to_string(progress.pairs_measured) + " of " +
          counted(progress.pairs, "pair") + " measured, " + std::to_string(progress.pairs_failed) +
          " failed";
  if (progress.time_left) line += ", " + about(*progress.time_left);
  return line;
}

ProgressOutput::ProgressOutput(sys::EventLoop& loop, int fd, bool terminal)
    : loop_(loop), fd_(fd), terminal_(terminal), queue_(fd) {}

ProgressOutput::~ProgressOutput() { stop_watching(); }

void ProgressOutput::show(const RoundProgress& progress) {
  if (broken_) return;
  std::string text = progress_line(progress);
  text = terminal_ ? "\r" + text + "\x1b[K" : text + "\n";
  shown_any_ = true;
  // With the queue idle, the line goes straight in. Otherwise it replaces any line already
  // waiting, so at most one line waits behind the one being written.
  if (queue_.empty()) {
    queue_.push(std::move(text), kContext);
  } else {
    waiting_ = std::move(text);
  }
  write_held();
}

void ProgressOutput::write_held() {
  // Each pass writes what the queue can take now. Once the queue drains, the waiting line moves in
  // and is tried at once, without waiting for the loop.
  while (true) {
    if (Expected<void> written = queue_.write_ready(); !written) {
      // Nowhere to say it: the progress ends, the run goes on.
      broken_ = true;
      queue_.clear();
      waiting_.reset();
      stop_watching();
      return;
    }
    // Bytes still queued mean the descriptor would block, so the loop stops until POLLOUT.
    if (!queue_.empty() || !waiting_) break;
    queue_.push(std::move(*waiting_), kContext);
    waiting_.reset();
  }
  // The loop watches the descriptor only while bytes remain, and each wakeup runs write_held
  // again.
  if (queue_.empty()) {
    stop_watching();
  } else if (!watch_) {
    watch_ = loop_.watch(fd_, POLLOUT, [this](short) { write_held(); });
  }
}

void ProgressOutput::stop_watching() {
  if (watch_) loop_.unwatch(*watch_);
  watch_.reset();
}

void ProgressOutput::finish(int signal_fd, std::chrono::milliseconds limit) {
  stop_watching();
  if (broken_) return;
  if (waiting_) queue_.push(std::move(*waiting_), kContext);
  waiting_.reset();
  if (terminal_ && shown_any_) queue_.push("\n", kContext);
  // A private loop, because the run's loop has stopped by the time finish is called.
  sys::EventLoop flush;
  const auto write = [&] {
    if (Expected<void> written = queue_.write_ready(); !written) queue_.clear();
    if (queue_.empty()) flush.stop();
  };
  write();
  if (!queue_.empty()) {
    flush.watch(fd_, POLLOUT, [&](short) { write(); });
    // Stops on readiness without reading the signal descriptor, so the signal stays there for the
    // next reader.
    if (signal_fd >= 0) flush.watch(signal_fd, POLLIN, [&](short) { flush.stop(); });
    flush.add_timer(sys::EventLoop::Clock::now() + limit, [&] { flush.stop(); });
    (void)flush.run();
  }
  queue_.clear();
  broken_ = true;  // nothing more after the end
}

}  // namespace orvo::mesh
