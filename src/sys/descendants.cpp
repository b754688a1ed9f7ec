// Finding this process's children in /proc, and ending them with their descendants.
#include "sys/descendants.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <optional>
#include <thread>

#include "sys/proc_stat.hpp"
#include "sys/syscall.hpp"

namespace orvo::sys {
namespace {

constexpr int kMaxRounds = 64;
constexpr auto kReapLimit = std::chrono::seconds(1);

// Reaps `pid`, a child of ours that has been sent SIGKILL, waiting until `deadline` at most (a
// process in an uninterruptible sleep takes the signal only when it wakes).
bool reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const pid_t reaped = retry_eintr([&] { return ::waitpid(pid, nullptr, WNOHANG); });
    if (reaped == pid || reaped == -1) return reaped == pid;  // -1: not ours to reap any more
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  const Expected<std::vector<pid_t>> pids = list_pids();
  if (!pids) return children;
  const pid_t self = ::getpid();
  for (const pid_t pid : *pids) {
    const std::optional<ProcStat> stat = read_proc_stat(pid);
    if (stat && stat->parent == self) children.push_back(pid);
  }
  return children;
}

std::size_t end_descendants() noexcept {
  std::size_t ended = 0;
  try {
    for (int round = 0; round < kMaxRounds; ++round) {
      const std::vector<pid_t> children = own_children();
      if (children.empty()) break;
      // All of them first, so that their ends overlap; then every reap.
      for (const pid_t child : children) (void)::kill(child, SIGKILL);
      const auto deadline = std::chrono::steady_clock::now() + kReapLimit;
      std::size_t reaped = 0;
      for (const pid_t child : children) {
        if (reap(child, deadline)) ++reaped;
      }
      ended += reaped;
      if (reaped == 0) break;  // what is left will not end: looking again would find it again
    }
  } catch (const std::bad_alloc&) {
    // Out of memory for the list of children: what is left stays, as without a subreaper.
    return ended;
  }
  return ended;
}

}  // namespace orvo::sys
