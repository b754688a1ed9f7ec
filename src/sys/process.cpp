// A started process on the loop: its output and standard error read, its end and the grace after
// it, its stop, and its teardown.
#include "sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <utility>

#include "sys/syscall.hpp"

namespace orvo::sys {
namespace {

// Reads this size keep the consumer's work per byte low without holding much memory.
constexpr std::size_t kChunkBytes = 256 * 1024;

// The pieces the standard error is read in: what a process writes there is rare and short.
constexpr std::size_t kErrorChunkBytes = 4096;

// At most this many reads of what a pipe still holds once its writers have been killed, each
// waiting briefly: far more than any pipe's buffer needs, and a bound should a writer outside the
// group keep filling it.
constexpr int kMaxLeftoverReads = 256;

// How long one of those reads waits: the killed writers' last bytes are in the pipe already, and
// its end follows their death at once, unless a process outside the group holds it.
constexpr int kLeftoverWaitMs = 10;

// Whether `fd` has something to read (or its end) within the leftover wait.
bool readable_soon(const Fd& fd) {
  pollfd entry{.fd = fd.get(), .events = POLLIN, .revents = 0};
  return retry_eintr([&] { return ::poll(&entry, 1, kLeftoverWaitMs); }) > 0;
}

}  // namespace

Expected<std::unique_ptr<Process>> Process::start(EventLoop& loop, const std::string& path,
                                                  std::span<const std::string> argv,
                                                  ProcessPipes pipes, ProcessHandlers handlers) {
  assert(!pipes.errors || handlers.on_errors || handlers.kept_error_bytes > 0);
  assert(!handlers.errors_held || handlers.on_errors);
  if (pipes.input && ::fcntl(pipes.input->write.get(), F_SETFL, O_NONBLOCK) == -1) {
    return std::unexpected(syscall_error("fcntl", errno));
  }
  Expected<Child> child =
      spawn(path, argv,
            {.stdin_fd = pipes.input ? pipes.input->read.get() : SpawnOptions::kNullInput,
             .stdout_fd = pipes.output.write.get(),
             .stderr_fd = pipes.errors ? pipes.errors->write.get() : SpawnOptions::kInherit});
  // Only the child holds the writing ends now, so their end of file is its (or its group's) end;
  // and the reading end of its input, so that our closing of the writing end is its end of file.
  pipes.output.write.reset();
  if (pipes.errors) pipes.errors->write.reset();
  if (pipes.input) pipes.input->read.reset();
  if (!child) return std::unexpected(std::move(child.error()));
  Expected<ChildEnd> end = ChildEnd::open(*child);
  if (!end) return std::unexpected(std::move(end.error()));
  std::unique_ptr<Process> process(
      new Process(loop, std::move(*child), std::move(*end), std::move(pipes), std::move(handlers)));
  // A child that ended before its SIGCHLD could be watched for is seen here.
  process->check_end();
  return process;
}

Process::Process(EventLoop& loop, Child child, ChildEnd end, ProcessPipes pipes,
                 ProcessHandlers handlers)
    : loop_(loop),
      child_(std::move(child)),
      end_(std::move(end)),
      output_(std::move(pipes.output.read)),
      errors_(pipes.errors ? std::move(pipes.errors->read) : Fd()),
      input_(pipes.input ? std::move(pipes.input->write) : Fd()),
      handlers_(std::move(handlers)),
      buffer_(std::make_unique_for_overwrite<char[]>(kChunkBytes)),
      errors_held_(handlers_.errors_held) {
  output_watch_ = loop_.watch(output_.get(), POLLIN, [this](short) { on_output_readable(); });
  end_watch_ = loop_.watch(end_.fd(), POLLIN, [this](short) { on_child_end(); });
  if (errors_.valid() && !errors_held_) watch_errors();
}

Process::~Process() {
  // The order is the point: no handler of ours may run once teardown has begun, the group is
  // ended while the pidfd (or the pid, still unreaped) names it, and the descriptors, the members
  // that close after this body, go last.
  unwatch_all();
  child_.end_group();
}

void Process::watch_errors() {
  errors_watch_ = loop_.watch(errors_.get(), errors_paused_ ? 0 : POLLIN,
                              [this](short) { on_errors_readable(); });
}

void Process::pause_errors() {
  errors_paused_ = true;
  if (errors_watch_) loop_.set_events(*errors_watch_, 0);
}

void Process::resume_errors() {
  errors_paused_ = false;
  if (errors_watch_) loop_.set_events(*errors_watch_, POLLIN);
}

void Process::close_output() noexcept {
  if (output_watch_) loop_.unwatch(*output_watch_);
  output_watch_.reset();
  output_.reset();
}

void Process::unwatch_errors() noexcept {
  if (errors_watch_) loop_.unwatch(*errors_watch_);
  errors_watch_.reset();
}

void Process::close_errors() noexcept {
  unwatch_errors();
  errors_.reset();
}

void Process::unwatch_all() noexcept {
  close_output();
  unwatch_errors();
  if (end_watch_) loop_.unwatch(*end_watch_);
  end_watch_.reset();
  if (grace_timer_) loop_.cancel(*grace_timer_);
  grace_timer_.reset();
  if (stop_timer_) loop_.cancel(*stop_timer_);
  stop_timer_.reset();
}

void Process::pause_output() {
  paused_ = true;
  if (output_watch_) loop_.set_events(*output_watch_, 0);
}

void Process::resume_output() {
  paused_ = false;
  if (ended_ || output_ended_) return;
  if (grace_over_) {
    read_rest_of_output();
    return;
  }
  if (output_watch_) loop_.set_events(*output_watch_, POLLIN);
}

void Process::release_errors() {
  if (!errors_held_) return;
  errors_held_ = false;
  if (!errors_.valid()) return;
  if (ended_) {
    read_rest_of_errors();
  } else {
    watch_errors();
  }
}

void Process::stop(int signal, std::chrono::milliseconds grace) {
  if (ended_ || stopping_) return;
  stopping_ = true;
  (void)child_.kill(signal);
  stop_timer_ = loop_.add_timer(EventLoop::Clock::now() + grace, [this] {
    stop_timer_.reset();
    kill();
  });
}

void Process::kill() {
  if (ended_) return;
  killed_ = true;
  (void)child_.kill_group(SIGKILL);
}

void Process::abandon() noexcept {
  unwatch_all();
  child_.end_group();
  errors_.reset();
  ended_ = true;
}

void Process::check_end() {
  if (!ended_) on_child_end();
}

void Process::on_output_readable() {
  const Expected<std::size_t> got = read_some(output_, std::span(buffer_.get(), kChunkBytes));
  if (!got) {
    read_failure_ = got.error();
    output_ended_ = true;
  } else if (*got == 0) {
    output_ended_ = true;
  } else {
    handlers_.on_output(std::string_view(buffer_.get(), *got));
  }
  if (output_ended_) {
    // Closed at once: nothing of ours keeps the pipe, whoever else still holds it.
    close_output();
    if (child_ended_) finish();
  }
}

void Process::on_errors_readable() {
  std::array<char, kErrorChunkBytes> buffer{};
  const Expected<std::size_t> got = read_some(errors_, buffer);
  if (!got || *got == 0) {
    close_errors();
    return;
  }
  const std::string_view bytes(buffer.data(), *got);
  if (handlers_.on_errors) {
    handlers_.on_errors(bytes);
    return;
  }
  kept_errors_.append(bytes);
  // Trimmed now and then, not at every read: the end trims it to its size.
  if (kept_errors_.size() > 2 * handlers_.kept_error_bytes) {
    kept_errors_.erase(0, kept_errors_.size() - handlers_.kept_error_bytes);
  }
}

void Process::on_child_end() {
  if (child_ended_ || !end_.ended(child_)) return;
  child_ended_ = true;
  if (end_watch_) loop_.set_events(*end_watch_, 0);
  if (output_ended_) {
    finish();
    return;
  }
  grace_timer_ = loop_.add_timer(EventLoop::Clock::now() + kOutputGrace, [this] {
    grace_timer_.reset();
    on_grace_over();
  });
}

void Process::on_grace_over() {
  grace_over_ = true;
  // What still holds the output is of the child's group (or left it): it goes now, and what it
  // wrote before is read.
  (void)child_.kill_group(SIGKILL);
  if (!paused_) read_rest_of_output();
}

void Process::read_rest_of_output() {
  for (int round = 0; round < kMaxLeftoverReads && !output_ended_ && !paused_; ++round) {
    if (!readable_soon(output_)) break;
    on_output_readable();
    if (ended_) return;  // finished, or abandoned by a handler
  }
  if (!ended_ && !paused_ && !output_ended_) {
    output_ended_ = true;
    close_output();
    finish();
  }
}

void Process::read_rest_of_errors() {
  // The group has been ended, so what is in the pipe is all there is, unless a process that left
  // the group holds it: the bounded, briefly waiting reads bound that case.
  for (int round = 0; round < kMaxLeftoverReads && errors_.valid(); ++round) {
    if (!readable_soon(errors_)) break;
    on_errors_readable();
  }
  close_errors();
  if (kept_errors_.size() > handlers_.kept_error_bytes) {
    kept_errors_.erase(0, kept_errors_.size() - handlers_.kept_error_bytes);
  }
}

void Process::finish() {
  if (ended_) return;
  unwatch_all();
  child_.end_group();
  // Held standard error stays in its pipe for release_errors().
  if (!errors_held_) read_rest_of_errors();
  ended_ = true;
  ProcessEnd end{
      .status = child_.wait(),
      .output = read_failure_ ? Expected<void>(std::unexpected(*read_failure_)) : Expected<void>(),
      .kept_errors = std::move(kept_errors_),
      .killed = killed_};
  // Moved out: nothing of this object is touched after the call.
  const std::function<void(ProcessEnd)> on_end = std::move(handlers_.on_end);
  on_end(std::move(end));
}

}  // namespace orvo::sys
