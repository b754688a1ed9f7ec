// A started process on an event loop with everything that belongs to it: the child, its pipes,
// their watches and its timers; its standard output read to a handler, its standard error kept or
// passed on, its end reported once, and its teardown in one fixed order.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sys/child.hpp"
#include "sys/child_end.hpp"
#include "sys/event_loop.hpp"
#include "sys/exit_status.hpp"
#include "sys/fd.hpp"

namespace orvo::sys {

// How long the output of a child that has ended is still read while a process it started holds
// the output open; then the group is killed and what the pipe holds is read.
inline constexpr std::chrono::milliseconds kOutputGrace{1000};

// The pipes a process starts with. The caller makes them (so that its errors can name the one
// that could not be made); Process::start() takes both ends of each.
struct ProcessPipes {
  Pipe output;                 // the child's standard output
  std::optional<Pipe> errors;  // its standard error; none: the child gets ours
  // Its standard input, whose writing end the process keeps (input_fd()); none: /dev/null.
  std::optional<Pipe> input{};
};

// How a process ended.
struct ProcessEnd {
  Expected<ExitStatus> status;  // as Child::wait() says it
  Expected<void> output;        // how reading its standard output ended: a failed read's error
  std::string kept_errors;      // the last kept_error_bytes of its standard error, when kept
  bool killed = false;          // kill() was called, or a stop() was not obeyed within its grace
};

struct ProcessHandlers {
  // Every piece of the standard output, as it is read.
  std::function<void(std::string_view bytes)> on_output;
  // Once, when the process has ended: see Process.
  std::function<void(ProcessEnd end)> on_end;
  // With ProcessPipes::errors, every piece of the standard error goes to on_errors when that is
  // set; otherwise its last kept_error_bytes (more than 0) are kept for ProcessEnd::kept_errors.
  std::function<void(std::string_view bytes)> on_errors;
  std::size_t kept_error_bytes = 0;
  // With on_errors: the standard error is left in its pipe until release_errors().
  bool errors_held = false;
};

// A child started on `loop`, owned with its pipes' reading ends, its end's descriptor (ChildEnd),
// its watches and its timers. Its standard output is read to on_output. Once the child has ended
// and its output has reached its end (or, when a process of its group still holds the output,
// kOutputGrace has passed, the group has been killed and what the pipe held has been read), the
// group is ended and reaped, what is left of the standard error is read (unless held), and on_end
// comes, once. Handlers may call any member; on_end must not destroy the Process (let it go once
// the handler has returned).
//
// Destruction, whatever has happened before, stops every watch and timer first, so that no
// handler of it runs again; then kills the group unless the child has been reaped, and reaps the
// child and what of its group is ours; then closes its descriptors. on_end does not come then.
//
// Use it on the loop's thread. Without a pidfd the end comes as SIGCHLD, which the caller must
// have blocked before start(); with several children one's watch may take another's signal, so
// check_end() should be called now and then.
class Process {
 public:
  // Starts `path` with `argv`, argv[0] included (as spawn() does), with the writing ends of
  // `pipes` as its standard output and standard error; they are closed here once the child holds
  // them. Fails as spawn() does, or with "signalfd: <reason>"; no child is left then.
  [[nodiscard]] static Expected<std::unique_ptr<Process>> start(EventLoop& loop,
                                                                const std::string& path,
                                                                std::span<const std::string> argv,
                                                                ProcessPipes pipes,
                                                                ProcessHandlers handlers);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t pid() const noexcept { return child_.pid(); }

  // The writing end of the child's standard input (ProcessPipes::input), non-blocking; -1 without
  // one or once closed. Writes and their waits are the caller's (an OutputQueue on the loop).
  [[nodiscard]] int input_fd() const noexcept { return input_.get(); }

  // Closes the writing end of the standard input: the child reads its end of file.
  void close_input() noexcept { input_.reset(); }

  // Stops or starts reading the standard output, as a full consumer needs; the child's end is
  // still seen, but the end does not come while the output is paused and not at its end.
  void pause_output();
  void resume_output();
  [[nodiscard]] bool output_paused() const noexcept { return paused_; }

  // Stops or starts reading the standard error passed to on_errors, as a full consumer needs (the
  // child then waits on its own writes); the end is still seen, and what is left is read then.
  void pause_errors();
  void resume_errors();

  // Begins passing the standard error held since the start (ProcessHandlers::errors_held) to
  // on_errors: as it comes, or, once the process has ended, what the pipe holds, now.
  void release_errors();

  // Sends `signal` to the child (not its group), and kills the group `grace` later unless the
  // process has ended by then; on_end still comes. Again while stopping, nothing more.
  void stop(int signal, std::chrono::milliseconds grace);

  // Kills the group now; on_end still comes, with `killed`.
  void kill();

  // Ends the group now, reaps it and stops watching; on_end does not come.
  void abandon() noexcept;

  // Whether the child itself has ended (seen on the loop); its output may still be read.
  [[nodiscard]] bool child_ended() const noexcept { return child_ended_; }

  // Whether on_end has come, or abandon() ended the process.
  [[nodiscard]] bool ended() const noexcept { return ended_; }

  // Looks whether the child has ended without waiting for its watch: without a pidfd, several
  // children's watches share SIGCHLD, and one's signal may be taken by another's.
  void check_end();

 private:
  Process(EventLoop& loop, Child child, ChildEnd end, ProcessPipes pipes, ProcessHandlers handlers);

  void on_output_readable();
  void on_errors_readable();
  void on_child_end();
  void on_grace_over();
  // Reads what the output pipe holds without waiting for more, then the end.
  void read_rest_of_output();
  // Reads what the error pipe holds without waiting for more, then closes it.
  void read_rest_of_errors();
  void watch_errors();
  void close_output() noexcept;
  void unwatch_errors() noexcept;
  void close_errors() noexcept;
  // Every watch and timer; the error pipe stays open.
  void unwatch_all() noexcept;
  void finish();

  EventLoop& loop_;
  Child child_;
  ChildEnd end_;
  Fd output_;
  Fd errors_;
  Fd input_;
  ProcessHandlers handlers_;
  std::unique_ptr<char[]> buffer_;
  std::string kept_errors_;
  std::optional<Error> read_failure_;
  std::optional<EventLoop::Id> output_watch_;
  std::optional<EventLoop::Id> errors_watch_;
  std::optional<EventLoop::Id> end_watch_;
  std::optional<EventLoop::Id> grace_timer_;
  std::optional<EventLoop::Id> stop_timer_;
  bool paused_ = false;
  bool errors_held_ = false;
  bool errors_paused_ = false;
  bool child_ended_ = false;
  bool output_ended_ = false;
  bool grace_over_ = false;
  bool stopping_ = false;
  bool killed_ = false;
  bool ended_ = false;
};

}  // namespace orvo::sys
