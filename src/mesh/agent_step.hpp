// The agents' one job step as the run sees it: the local process that launches it (srun), the
// commands written to its standard input, its output read back as each task's messages, and its
// standard error kept as each task's and the launcher's own last line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mesh/agent_protocol.hpp"
#include "sys/event_loop.hpp"
#include "sys/output_queue.hpp"
#include "sys/process.hpp"

namespace orvo::mesh {

// The most of the step's standard error kept for one task's or the launcher's own last line.
inline constexpr std::size_t kMaxErrorLineBytes = 1024;

// A task that the launcher's own line says has ended, and its node when the line tells it.
struct EndedTask {
  std::size_t task = 0;
  std::string node;  // empty when the line names several nodes for a different count of tasks

  bool operator==(const EndedTask&) const = default;
};

// The tasks that a launcher's line says have ended, as srun writes it: "srun: error: node4: task
// 3: Exited with exit code 1" (and "...: Killed", "...: Terminated"), and for tasks that ended
// alike at once "srun: error: node[1-3]: tasks 0-2: Exited with exit code 1" (the tasks' numbers
// as ranges, "0-2,5"; the nodes as a hostlist, paired with the tasks in order when their counts
// agree). None for any other line.
[[nodiscard]] std::vector<EndedTask> ended_tasks(std::string_view line);

class AgentStep {
 public:
  struct Handlers {
    // Each task's messages, in the order each task wrote them; an error fails that task's stream.
    std::function<void(std::size_t task, Expected<agent::Message> message)> on_message;
    // A task that the launcher says has ended, `why` its own last line of standard error or,
    // when it wrote none, the launcher's line. Once a task at most.
    std::function<void(const EndedTask& ended, const std::string& why)> on_task_end;
    // Once, when the step's process has ended and its output has been read.
    std::function<void(const sys::ProcessEnd& end)> on_end;
  };

  // Starts `argv`, the launcher's command line of a step of `tasks` tasks. Fails with what kept
  // it from starting (a pipe, the launcher not found).
  [[nodiscard]] static Expected<std::unique_ptr<AgentStep>> start(sys::EventLoop& loop,
                                                                  std::span<const std::string> argv,
                                                                  std::size_t tasks,
                                                                  Handlers handlers);

  ~AgentStep();
  AgentStep(const AgentStep&) = delete;
  AgentStep& operator=(const AgentStep&) = delete;

  // Writes `command` to every task, after what was sent before, as the step takes it. Nothing
  // once the step has ended or its input was closed.
  void send(const agent::Command& command);
  // Closes the step's standard input once everything sent has been written: its end ends the
  // agents.
  void end_input();
  // SIGTERM now (srun passes it on to the tasks), the group killed `grace` later.
  void stop(std::chrono::milliseconds grace);
  void kill();

  [[nodiscard]] bool ended() const noexcept { return ended_; }
  // Whether it had to be killed: what it ran may be left.
  [[nodiscard]] bool killed() const noexcept { return killed_; }
  // The launcher's own last line of standard error; empty while it wrote none.
  [[nodiscard]] const std::string& last_line() const noexcept { return own_line_; }

 private:
  AgentStep(sys::EventLoop& loop, std::size_t tasks, Handlers handlers);

  void on_input_writable();
  void on_errors(std::string_view bytes);
  void on_own_line(std::string_view line);
  void on_end(const sys::ProcessEnd& end);
  void watch_end();
  void cancel(std::optional<sys::EventLoop::Id>& timer);

  sys::EventLoop& loop_;
  Handlers handlers_;
  std::unique_ptr<sys::Process> process_;
  std::unique_ptr<sys::OutputQueue> input_;
  std::optional<sys::EventLoop::Id> input_watch_;
  std::optional<sys::EventLoop::Id> end_check_;
  agent::LabelledReader reader_;
  std::string error_bytes_;  // the standard error since its last line break
  std::string own_line_;
  std::vector<std::string> task_lines_;  // each task's last line of standard error
  std::vector<bool> task_ended_;
  bool close_input_when_sent_ = false;
  bool ended_ = false;
  bool killed_ = false;
};

}  // namespace orvo::mesh
