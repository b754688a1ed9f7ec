// Reading a child's output on the loop, and the grace after its end.
#include "sys/child_output.hpp"

#include <poll.h>
#include <signal.h>

#include <cstddef>
#include <utility>

#include "sys/syscall.hpp"

namespace orvo::sys {
namespace {

// Reads this size keep the consumer's work per byte low without holding much memory.
constexpr std::size_t kChunkBytes = 256 * 1024;

// At most this many reads of what a pipe still holds once its writers have been killed: far more
// than any pipe's buffer needs, and a bound should a writer outside the group keep filling it.
constexpr int kMaxLeftoverReads = 256;

}  // namespace

Expected<std::unique_ptr<ChildOutput>> ChildOutput::watch(EventLoop& loop, Child& child, Fd output,
                                                          OnOutput on_output, OnDone on_done) {
  Expected<ChildEnd> end = ChildEnd::open(child);
  if (!end) return std::unexpected(std::move(end.error()));
  std::unique_ptr<ChildOutput> watched(new ChildOutput(
      loop, child, std::move(*end), std::move(output), std::move(on_output), std::move(on_done)));
  return watched;
}

ChildOutput::ChildOutput(EventLoop& loop, Child& child, ChildEnd end, Fd output, OnOutput on_output,
                         OnDone on_done)
    : loop_(loop),
      child_(child),
      end_(std::move(end)),
      output_(std::move(output)),
      on_output_(std::move(on_output)),
      on_done_(std::move(on_done)),
      buffer_(std::make_unique_for_overwrite<char[]>(kChunkBytes)) {
  output_watch_ = loop_.watch(output_.get(), POLLIN, [this](short) { on_readable(); });
  end_watch_ = loop_.watch(end_.fd(), POLLIN, [this](short) { on_child_end(); });
  watching_ = true;
  output_watched_ = true;
  // A child that ended before its SIGCHLD could be watched for is seen here.
  if (end_.ended(child_)) on_child_end();
}

ChildOutput::~ChildOutput() { unwatch_all(); }

void ChildOutput::close_output() noexcept {
  if (output_watched_) loop_.unwatch(output_watch_);
  output_watched_ = false;
  output_.reset();
}

void ChildOutput::unwatch_all() noexcept {
  if (!watching_) return;
  watching_ = false;
  close_output();
  loop_.unwatch(end_watch_);
  if (grace_timer_) loop_.cancel(*grace_timer_);
  grace_timer_.reset();
}

void ChildOutput::pause() {
  paused_ = true;
  if (output_watched_) loop_.set_events(output_watch_, 0);
}

void ChildOutput::resume() {
  paused_ = false;
  if (!watching_ || output_ended_) return;
  if (grace_over_) {
    read_what_is_left();
    return;
  }
  if (output_watched_) loop_.set_events(output_watch_, POLLIN);
}

void ChildOutput::stop() noexcept {
  unwatch_all();
  child_.end_group();
}

void ChildOutput::on_readable() {
  const Expected<std::size_t> got = read_some(output_, std::span(buffer_.get(), kChunkBytes));
  if (!got) {
    read_failure_ = got.error();
    output_ended_ = true;
  } else if (*got == 0) {
    output_ended_ = true;
  } else {
    on_output_(std::string_view(buffer_.get(), *got));
  }
  if (output_ended_) {
    // Closed at once: nothing of ours keeps the pipe, whoever else still holds it.
    close_output();
    if (ended_)
      finish(read_failure_ ? Expected<void>(std::unexpected(*read_failure_)) : Expected<void>());
  }
}

void ChildOutput::on_child_end() {
  if (ended_ || !end_.ended(child_)) return;
  ended_ = true;
  loop_.set_events(end_watch_, 0);
  if (output_ended_) {
    finish(read_failure_ ? Expected<void>(std::unexpected(*read_failure_)) : Expected<void>());
    return;
  }
  grace_timer_ = loop_.add_timer(EventLoop::Clock::now() + kOutputGrace, [this] {
    grace_timer_.reset();
    on_grace_over();
  });
}

void ChildOutput::on_grace_over() {
  grace_over_ = true;
  // What still holds the output is of the child's group (or left it): it goes now, and what it
  // wrote before is read.
  (void)child_.kill_group(SIGKILL);
  if (!paused_) read_what_is_left();
}

void ChildOutput::read_what_is_left() {
  for (int round = 0; round < kMaxLeftoverReads && !output_ended_ && !paused_; ++round) {
    pollfd entry{.fd = output_.get(), .events = POLLIN, .revents = 0};
    // A short wait: the killed writers' last bytes are in the pipe already, and its end follows
    // their death at once, unless a process outside the group holds it.
    if (retry_eintr([&] { return ::poll(&entry, 1, 10); }) <= 0) break;
    on_readable();
    if (!watching_) return;  // finished, or stopped by a handler
  }
  if (watching_ && !paused_ && !output_ended_) {
    output_ended_ = true;
    finish({});
  }
}

void ChildOutput::finish(Expected<void> read) {
  if (!watching_) return;
  unwatch_all();
  child_.end_group();
  on_done_(std::move(read));
}

}  // namespace orvo::sys
