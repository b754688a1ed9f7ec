// A mesh's local process on the loop.
#include "mesh/step.hpp"

#include <signal.h>

#include <utility>

#include "sys/fd.hpp"
#include "text/quote.hpp"

namespace orvo::mesh {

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
  std::unique_ptr<Step> step(new Step(std::move(on_end)));
  Step* const self = step.get();
  Expected<std::unique_ptr<sys::Process>> process = sys::Process::start(
      loop, argv.front(), argv, {.output = std::move(*output), .errors = std::move(*errors)},
      {.on_output = std::move(on_output),
       .on_end = [self](sys::ProcessEnd end) { self->on_process_end(std::move(end)); },
       .on_errors = {},
       .kept_error_bytes = kMaxErrorBytes,
       .errors_held = false});
  if (!process) return std::unexpected(std::move(process.error()));
  step->process_ = std::move(*process);
  return step;
}

// The process's own teardown fixes the order: its watches go before its group ends.
Step::~Step() = default;

void Step::on_process_end(sys::ProcessEnd end) {
  // A failed read of the output leaves the results short, which the caller sees; the status says
  // the rest.
  StepEnd step_end{.status = std::move(end.status),
                   .error_output = std::move(end.kept_errors),
                   .killed = end.killed};
  // Moved out: nothing of this step is touched after the call.
  OnEnd on_end = std::move(on_end_);
  on_end(std::move(step_end));
}

void Step::stop(std::chrono::milliseconds grace) {
  // Only srun itself: it passes the signal on to the step's tasks and ends when they have.
  process_->stop(SIGTERM, grace);
}

void Step::kill() { process_->kill(); }

bool Step::ended() const noexcept { return process_->ended(); }

void Step::check_end() { process_->check_end(); }

}  // namespace orvo::mesh
