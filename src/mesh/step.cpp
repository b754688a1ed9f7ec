// A mesh's local process on the loop.
#include "mesh/step.hpp"

#include <poll.h>
#include <signal.h>

#include <array>
#include <utility>

#include "sys/fd.hpp"
#include "sys/syscall.hpp"
#include "text/quote.hpp"

namespace orvo::mesh {
namespace {

// Bounds the reads of what the error pipe still holds once the process group is gone.
constexpr int kMaxLeftoverReads = 64;

}  // namespace

std::string StepEnd::last_error_line() const {
  std::string_view text = error_output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const std::size_t start = text.find_last_of('\n');
  return text::escape_controls(start == std::string_view::npos ? text : text.substr(start + 1));
}

Expected<std::unique_ptr<Step>> Step::start(sys::EventLoop& loop, std::span<const std::string> argv,
                                            OnOutput on_output, OnEnd on_end) {
  Expected<sys::Pipe> output = sys::make_pipe();
  if (!output) return std::unexpected(std::move(output.error()));
  Expected<sys::Pipe> errors = sys::make_pipe();
  if (!errors) return std::unexpected(std::move(errors.error()));
  Expected<sys::Child> child = sys::spawn(
      argv.front(), argv, {.stdout_fd = output->write.get(), .stderr_fd = errors->write.get()});
  if (!child) return std::unexpected(std::move(child.error()));
  // Only the child holds the writing ends now, so their end of file is its (or its group's) end.
  output->write.reset();
  errors->write.reset();

  std::unique_ptr<Step> step(
      new Step(loop, std::move(*child), std::move(errors->read), std::move(on_end)));
  Step* const self = step.get();
  Expected<std::unique_ptr<sys::ChildOutput>> watched = sys::ChildOutput::watch(
      loop, step->child_, std::move(output->read), std::move(on_output),
      [self](Expected<void> read) { self->on_output_done(std::move(read)); });
  if (!watched) return std::unexpected(std::move(watched.error()));
  step->output_ = std::move(*watched);
  return step;
}

Step::Step(sys::EventLoop& loop, sys::Child child, sys::Fd errors, OnEnd on_end)
    : loop_(loop),
      child_(std::move(child)),
      errors_(std::move(errors)),
      on_end_(std::move(on_end)) {
  errors_watch_ = loop_.watch(errors_.get(), POLLIN, [this](short) { on_error_output(); });
  errors_watched_ = true;
}

Step::~Step() {
  if (kill_timer_) loop_.cancel(*kill_timer_);
  if (errors_watched_) loop_.unwatch(errors_watch_);
  // The output watch goes first: it refers to the child, which the members' order destroys after.
  output_.reset();
}

void Step::on_error_output() {
  std::array<char, 4096> buffer{};
  const Expected<std::size_t> got = sys::read_some(errors_, buffer);
  if (!got || *got == 0) {
    loop_.unwatch(errors_watch_);
    errors_watched_ = false;
    errors_.reset();
    return;
  }
  error_output_.append(buffer.data(), *got);
  if (error_output_.size() > 2 * kMaxErrorBytes) {
    error_output_.erase(0, error_output_.size() - kMaxErrorBytes);
  }
}

void Step::read_rest_of_errors() {
  // The group has been ended when the output is done, so what is in the pipe is all there is,
  // unless a process that left the group holds it: a short wait each time bounds that case.
  for (int round = 0; round < kMaxLeftoverReads && errors_watched_; ++round) {
    pollfd entry{.fd = errors_.get(), .events = POLLIN, .revents = 0};
    if (sys::retry_eintr([&] { return ::poll(&entry, 1, 10); }) <= 0) break;
    on_error_output();
  }
  if (errors_watched_) {
    loop_.unwatch(errors_watch_);
    errors_watched_ = false;
    errors_.reset();
  }
  if (error_output_.size() > kMaxErrorBytes) {
    error_output_.erase(0, error_output_.size() - kMaxErrorBytes);
  }
}

void Step::on_output_done(Expected<void> /*read*/) {
  // A failed read of the output leaves the results short, which the caller sees; the status says
  // the rest.
  read_rest_of_errors();
  if (kill_timer_) loop_.cancel(*kill_timer_);
  kill_timer_.reset();
  ended_ = true;
  StepEnd end{.status = child_.wait(), .error_output = std::move(error_output_), .killed = killed_};
  // on_end may destroy this step: nothing of it is touched after the call.
  OnEnd on_end = std::move(on_end_);
  on_end(std::move(end));
}

void Step::stop() {
  if (ended_ || stopping_) return;
  stopping_ = true;
  // Only srun itself: it passes the signal on to the step's tasks and ends when they have.
  (void)child_.kill(SIGTERM);
  kill_timer_ = loop_.add_timer(sys::EventLoop::Clock::now() + kStopGrace, [this] {
    kill_timer_.reset();
    kill();
  });
}

void Step::kill() {
  if (ended_) return;
  killed_ = true;
  (void)child_.kill_group(SIGKILL);
}

void Step::check_end() {
  if (!ended_ && output_) output_->check_end();
}

}  // namespace orvo::mesh
