// The agents' job step: its process and pipes, its input queue, its standard error by task.
#include "mesh/agent_step.hpp"

#include <poll.h>
#include <signal.h>

#include <charconv>
#include <utility>

#include "mesh/hostlist.hpp"
#include "sys/fd.hpp"
#include "text/quote.hpp"

namespace orvo::mesh {
namespace {

using Clock = sys::EventLoop::Clock;

// How often the step's end is looked at beside its own watch.
constexpr std::chrono::milliseconds kEndCheckInterval{200};

// The line without its line break, control characters escaped, at most kMaxErrorLineBytes long.
std::string kept_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // The bound applies to the raw bytes, before control characters are escaped.
  if (line.size() > kMaxErrorLineBytes) line = line.substr(0, kMaxErrorLineBytes);
  return text::escape_controls(line);
}

// "0-2,5" as the numbers it names, at most `bound` of them; nothing when it is not such a list.
std::optional<std::vector<std::size_t>> task_numbers(std::string_view list, std::size_t bound) {
  std::vector<std::size_t> numbers;
  // Parses a decimal number at the front of `list` and consumes it; no digits, or a value too
  // large for std::size_t, fails the whole list.
  auto read = [&](std::size_t& number) {
    const auto [end, failure] = std::from_chars(list.data(), list.data() + list.size(), number);
    if (failure != std::errc{} || end == list.data()) return false;
    list.remove_prefix(static_cast<std::size_t>(end - list.data()));
    return true;
  };
  while (true) {
    std::size_t first = 0;
    if (!read(first)) return std::nullopt;
    std::size_t last = first;
    if (list.starts_with('-')) {
      list.remove_prefix(1);
      if (!read(last) || last < first) return std::nullopt;
    }
    // Checks that the range's last - first + 1 numbers fit the room left under `bound`, written so
    // that last - first + 1 cannot overflow. With bound 4 and two numbers already taken, "5-6"
    // fits but "5-7" gives nothing. Once the list is full, even a single number fails.
    if (last - first >= bound - numbers.size()) return std::nullopt;
    for (std::size_t number = first; number <= last; ++number) numbers.push_back(number);
    if (list.empty()) return numbers;
    // A trailing comma, as in "0,", leaves an empty list for the next read, which then fails.
    if (!list.starts_with(',')) return std::nullopt;
    list.remove_prefix(1);
  }
}

}  // namespace

std::vector<EndedTask> ended_tasks(std::string_view line) {
  // "<prefix>: <nodes>: task[s] <numbers>: <how>"
  constexpr std::string_view kTask = ": task";
  const std::size_t at = line.find(kTask);
  // Needs at least one character before ": task", which is also what keeps at - 1 below from
  // wrapping.
  if (at == std::string_view::npos || at == 0) return {};
  std::string_view rest = line.substr(at + kTask.size());
  if (rest.starts_with("s ")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with(' ')) {
    rest.remove_prefix(1);
  } else {
    return {};
  }
  const std::size_t numbers_end = rest.find(':');
  if (numbers_end == std::string_view::npos) return {};
  // Searches from at - 1, so it finds the ": " before the nodes and not the one at `at`. For
  // "srun: error: node[1-3]: tasks 0-2: Exited", this leaves "node[1-3]" as the nodes and "0-2" as
  // the numbers.
  const std::size_t nodes_start = line.rfind(": ", at - 1);
  if (nodes_start == std::string_view::npos) return {};
  const std::string_view nodes_text = line.substr(nodes_start + 2, at - nodes_start - 2);
  if (nodes_text.empty()) return {};
  const std::optional<std::vector<std::size_t>> numbers =
      task_numbers(rest.substr(0, numbers_end), kMaxHostlistNames);
  if (!numbers) return {};
  const Expected<std::vector<std::string>> nodes = expand_hostlist(nodes_text);
  // A hostlist that fails to expand, or whose count differs from the tasks' count (such as
  // "node[1-2]" with "0-2"), gives every task an empty node.
  const bool paired = nodes && nodes->size() == numbers->size();
  std::vector<EndedTask> ended;
  ended.reserve(numbers->size());
  for (std::size_t i = 0; i < numbers->size(); ++i) {
    ended.push_back({.task = (*numbers)[i], .node = paired ? (*nodes)[i] : std::string()});
  }
  return ended;
}

// The reader passes labelled output lines to on_message. Unlabelled ones are handled like the
// launcher's own standard error lines.
AgentStep::AgentStep(sys::EventLoop& loop, std::size_t tasks, Handlers handlers)
    : loop_(loop),
      handlers_(std::move(handlers)),
      reader_(
          [this](std::size_t task, Expected<agent::Message> message) {
            handlers_.on_message(task, std::move(message));
          },
          [this](std::string_view line) { on_own_line(line); }),
      task_lines_(tasks),
      task_ended_(tasks) {}

// Cancelling here stops the timer and the watch, which capture `this`, from running after the step
// has gone.
AgentStep::~AgentStep() {
  cancel(input_watch_);
  cancel(end_check_);
}

Expected<std::unique_ptr<AgentStep>> AgentStep::start(sys::EventLoop& loop,
                                                      std::span<const std::string> argv,
                                                      std::size_t tasks, Handlers handlers) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<AgentStep> step(new AgentStep(loop, tasks, std::move(handlers)));
  Expected<sys::Pipe> output = sys::make_pipe();
  if (!output) return std::unexpected(std::move(output.error()));
  Expected<sys::Pipe> errors = sys::make_pipe();
  if (!errors) return std::unexpected(std::move(errors.error()));
  Expected<sys::Pipe> input = sys::make_pipe();
  if (!input) return std::unexpected(std::move(input.error()));
  // The process handlers call through this pointer. The process that holds them is owned by the
  // step.
  AgentStep* self = step.get();
  const std::vector<std::string> command(argv.begin(), argv.end());
  Expected<std::unique_ptr<sys::Process>> process = sys::Process::start(
      loop, command.front(), command,
      {.output = std::move(*output), .errors = std::move(*errors), .input = std::move(*input)},
      {.on_output = [self](std::string_view bytes) { self->reader_.feed(bytes); },
       .on_end = [self](const sys::ProcessEnd& end) { self->on_end(end); },
       .on_errors = [self](std::string_view bytes) { self->on_errors(bytes); },
       .kept_error_bytes = 0,
       .errors_held = false});
  if (!process) return std::unexpected(std::move(process.error()));
  step->process_ = std::move(*process);
  // The input queue can only be made once the process exists and has an input descriptor.
  step->input_ = std::make_unique<sys::OutputQueue>(step->process_->input_fd());
  step->watch_end();
  return step;
}

void AgentStep::cancel(std::optional<sys::EventLoop::Id>& timer) {
  if (timer) loop_.cancel(*timer);
  timer.reset();
}

void AgentStep::send(const agent::Command& command) {
  // A descriptor of -1 means the input has been closed, so later commands are dropped.
  if (ended_ || process_->input_fd() == -1) return;
  input_->push(agent::command_line(command), "the agents' standard input");
  // Writes what it can now. Whatever is left waits for a POLLOUT watch.
  on_input_writable();
}

void AgentStep::end_input() {
  close_input_when_sent_ = true;
  // With commands still queued, on_input_writable closes the input once the queue drains.
  if (input_->empty()) process_->close_input();
}

void AgentStep::on_input_writable() {
  // A step that no longer reads has ended or is ending: its end says why.
  if (const Expected<void> written = input_->write_ready(); !written) input_->clear();
  if (input_->empty()) {
    cancel(input_watch_);
    if (close_input_when_sent_) process_->close_input();
    return;
  }
  // Only one watch is kept. It is cancelled when the queue empties.
  if (!input_watch_) {
    input_watch_ =
        loop_.watch(process_->input_fd(), POLLOUT, [this](short) { on_input_writable(); });
  }
}

void AgentStep::stop(std::chrono::milliseconds grace) {
  if (!ended_) process_->stop(SIGTERM, grace);
}

void AgentStep::kill() {
  if (!ended_) process_->kill();
}

void AgentStep::on_errors(std::string_view bytes) {
  error_bytes_ += bytes;
  std::size_t start = 0;
  // Walks the complete lines only. `start` moves past each line break, so "a\nb" handles "a" and
  // keeps "b" for later bytes.
  for (std::size_t end = error_bytes_.find('\n'); end != std::string::npos;
       end = error_bytes_.find('\n', start)) {
    const std::string_view line = std::string_view(error_bytes_).substr(start, end - start);
    start = end + 1;
    if (const auto labelled = agent::split_label(line)) {
      std::string kept = kept_line(labelled->second);
      // A task number outside the step, or a line left empty after trimming, does not replace that
      // task's kept line.
      if (labelled->first < task_lines_.size() && !kept.empty()) {
        task_lines_[labelled->first] = std::move(kept);
      }
      continue;
    }
    on_own_line(line);
  }
  error_bytes_.erase(0, start);
  // A line without end is kept to its bound only.
  if (error_bytes_.size() > kMaxErrorLineBytes) error_bytes_.resize(kMaxErrorLineBytes);
}

void AgentStep::on_own_line(std::string_view line) {
  std::string kept = kept_line(line);
  // Blank lines do not replace the launcher's kept line.
  if (kept.empty()) return;
  own_line_ = std::move(kept);
  // The raw line is parsed, not the escaped and shortened one.
  for (const EndedTask& ended : ended_tasks(line)) {
    // Skipping tasks already reported keeps on_task_end to once per task and ignores numbers
    // beyond the step's task count.
    if (ended.task >= task_ended_.size() || task_ended_[ended.task]) continue;
    task_ended_[ended.task] = true;
    const std::string& own = task_lines_[ended.task];
    handlers_.on_task_end(ended, own.empty() ? own_line_ : own);
  }
}

void AgentStep::on_end(const sys::ProcessEnd& end) {
  // Set before the handler runs, so the handler already sees ended().
  ended_ = true;
  killed_ = end.killed;
  cancel(input_watch_);
  cancel(end_check_);
  handlers_.on_end(end);
}

void AgentStep::watch_end() {
  // Without pidfd the step's end is a SIGCHLD, which another child's watch may take: a look now
  // and then sees it whichever watch took the signal.
  end_check_ = loop_.add_timer(Clock::now() + kEndCheckInterval, [this] {
    end_check_.reset();
    // on_end may have run since this timer was set.
    if (ended_) return;
    process_->check_end();
    // The timer is set again only while the step runs. After on_end, no end check is left pending.
    if (!ended_) watch_end();
  });
}

}  // namespace orvo::mesh
