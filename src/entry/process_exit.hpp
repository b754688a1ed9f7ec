// How a program's action ends, and the ways out of the process that only an execute() takes.
#pragma once

namespace orvo::entry {

// How an action ended: with exit status `status`, or, when `signal` is not 0, as that signal ends
// a process at its default action (everything the action started having been ended first).
struct ActionEnd {
  int status = 0;
  int signal = 0;

  [[nodiscard]] static ActionEnd failure() noexcept { return {.status = 1}; }
};

// Ends the process with status 1 at once, without unwinding. Only an execute() calls it.
[[noreturn]] void exit_failure();

// Ends the process as `end` says. Only an execute() calls it.
[[noreturn]] void end_process(const ActionEnd& end);

}  // namespace orvo::entry
