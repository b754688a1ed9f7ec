// A local process of the mesh on the event loop (srun running a command on a node): its output
// handed on as it comes, its standard error kept, its end reported once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sys/event_loop.hpp"
#include "sys/exit_status.hpp"
#include "sys/process.hpp"

namespace orvo::mesh {

// How long a process asked to stop (SIGTERM, which srun passes on to the step) is given before
// its group is killed.
inline constexpr std::chrono::seconds kStopGrace{5};

// The most of a process's standard error that is kept: its last bytes, where the reason is.
inline constexpr std::size_t kMaxErrorBytes = 4096;

// How a step's process ended.
struct StepEnd {
  Expected<sys::ExitStatus> status;
  std::string error_output;  // the last kMaxErrorBytes of its standard error
  bool killed = false;       // its group was killed, after a stop that it did not obey

  // The last non-empty line of its standard error, where a command says why it failed, with its
  // control characters escaped; empty when it wrote none.
  [[nodiscard]] std::string last_error_line() const;
};

class Step {
 public:
  using OnOutput = std::function<void(std::string_view bytes)>;
  using OnEnd = std::function<void(StepEnd end)>;

  // Starts argv[0] (a path) with `argv`, its standard output to `on_output` and `on_end` called
  // once when it has ended and its output has been read (on_end must not destroy the step: let
  // it go after the handler has returned). Fails as sys::spawn does, or with
  // "pipe2: <reason>", "signalfd: <reason>".
  [[nodiscard]] static Expected<std::unique_ptr<Step>> start(sys::EventLoop& loop,
                                                             std::span<const std::string> argv,
                                                             OnOutput on_output, OnEnd on_end);
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  // Asks the process to stop with SIGTERM and kills its group `grace` later if it has not ended
  // by then; on_end still comes. Again while stopping, nothing more.
  void stop(std::chrono::milliseconds grace = kStopGrace);

  // Kills the group now; on_end still comes.
  void kill();

  [[nodiscard]] bool ended() const noexcept;

  // Looks whether the process has ended, for kernels without pidfd, where several children share
  // SIGCHLD and one's signal may be taken by another's watch.
  void check_end();

 private:
  explicit Step(OnEnd on_end) : on_end_(std::move(on_end)) {}

  void on_process_end(sys::ProcessEnd end);

  OnEnd on_end_;
  std::unique_ptr<sys::Process> process_;
};

}  // namespace orvo::mesh
