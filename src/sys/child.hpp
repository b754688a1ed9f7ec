// Child processes: starting a program with a clean process state, signalling it, reaping it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "sys/exit_status.hpp"
#include "sys/fd.hpp"

namespace orvo::sys {

struct SpawnOptions {
  static constexpr int kInherit = -1;
  static constexpr int kNullInput = -2;

  // The descriptor the child gets as its standard input (borrowed, as below), or kNullInput for
  // /dev/null.
  int stdin_fd = kNullInput;

  // The descriptors the child gets as its standard output and standard error, or kInherit for
  // ours. Borrowed: the child receives a copy and the caller's stays open, so close the write end
  // of a pipe once spawn() has returned, or the reading end never sees end of file.
  int stdout_fd = kInherit;
  int stderr_fd = kInherit;
};

// A started child process, owned, the leader of a process group of its own that holds whatever it
// starts (unless that leaves the group). Destroying (or assigning over) a Child sends SIGKILL to
// the whole group unless the child has been reaped, reaps the child, and reaps every member of the
// group that is a child of ours; so no child outlives its owner unreaped. Use it from one thread
// (the event loop's).
//
// A kill() that comes after the child has been reaped fails with "no such process" instead of
// reaching whatever process has since been given the same pid. Signals and waits go through a
// pidfd that stays open until the Child is destroyed. On a kernel without one (pidfd_open came
// with Linux 5.3, waiting on a pidfd with 5.4) they go by pid: that is safe only while the child
// is unreaped, since until then its pid cannot be given to another process, so no signal is sent
// once the reap is done. That relies on this process reaping its children itself, through their
// Child: with SIGCHLD ignored the kernel reaps them unseen, and a wait for any child of ours
// (waitpid(-1)) would reap one behind its Child's back.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  // Sends `signal` to the child. Fails with "kill: <reason>": "kill: no such process" once the
  // child has been reaped.
  [[nodiscard]] Expected<void> kill(int signal) const;

  // Sends `signal` to every process of the child's group while the child is unreaped (after the
  // reap its pid could name another group). Fails like kill().
  [[nodiscard]] Expected<void> kill_group(int signal) const;

  // SIGKILL to the group unless the child has been reaped, then the reap of the child and of every
  // member of the group that is a child of ours (become_subreaper() makes orphans ours). What the
  // destructor does; afterwards wait() returns the child's status at once.
  void end_group() noexcept;

  // The pidfd, readable once the child has ended; -1 on a kernel without pidfd, where SIGCHLD
  // says it instead.
  [[nodiscard]] int pidfd() const noexcept { return pidfd_.get(); }

  // Whether the child has ended, reaped or not; does not wait and does not reap.
  [[nodiscard]] bool has_ended() const;

  // Waits until the child ends, reaps it and says how it ended; again after that, returns the
  // same status at once. Interrupting signals are retried. Fails with "wait: <reason>", e.g. when
  // this process has set SIGCHLD to SIG_IGN and the kernel reaped the child itself.
  [[nodiscard]] Expected<ExitStatus> wait();

 private:
  friend Expected<Child> spawn(const std::string& path, std::span<const std::string> argv,
                               const SpawnOptions& options);

  // Controlled through `pidfd`, or by pid when it is empty.
  Child(pid_t pid, Fd pidfd) noexcept;

  // end_group(), unless moved from.
  void kill_and_reap() noexcept;
  // Reaps the members of the group that are our children; waits for them only when `killed`.
  void reap_group(bool killed) const noexcept;

  [[nodiscard]] Expected<ExitStatus> wait_by_pid();

  pid_t pid_ = -1;
  Fd pidfd_;  // empty when the kernel has no pidfd
  std::optional<ExitStatus> status_;
  // Reaped, by wait() or, when SIGCHLD is ignored, by the kernel: the pid is no longer ours.
  bool reaped_ = false;
};

// Makes this process the reaper of its descendants whose parents have gone
// (PR_SET_CHILD_SUBREAPER), so that what a child started is reparented to us, not to init, and can
// be reaped with its group. Where the system does not know the option (EINVAL, as under qemu's
// user mode) it does nothing and succeeds. Fails with "prctl: <reason>".
[[nodiscard]] Expected<void> become_subreaper();

// Starts the program at `path` (no search: see look_path) with the argument vector `argv`,
// argv[0] included, and this process's environment and working directory. The child starts with
// standard input, standard output and standard error from `options`, no other
// descriptor of ours, an empty signal mask and every signal at its default action but SIGTTOU,
// which is ignored, whatever this process blocks or ignores; it leads a process group of its own.
//
// The child gets SIGKILL when the thread that called spawn() ends (the kernel ties the
// parent-death signal to the creating thread, not to the process), so call it from a thread that
// lives as long as the child should, such as the main thread. A child whose parent is already gone
// by the time it could arrange that ends itself before running the program.
//
// Returns once the program runs in the child. Fails with "fork/exec <path>: <reason>", where the
// reason is the system's refusal ("permission denied", "exec format error", "no such file or
// directory") or a step before it ("pipe2: too many open files"); no child is left behind then.
// Safe to call from any thread while other threads run.
[[nodiscard]] Expected<Child> spawn(const std::string& path, std::span<const std::string> argv,
                                    const SpawnOptions& options = {});

}  // namespace orvo::sys
