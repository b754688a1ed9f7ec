// Finding this process's children in /proc, and ending them with their descendants.
#include "sys/descendants.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "sys/syscall.hpp"

namespace orvo::sys {
namespace {

constexpr int kMaxRounds = 64;
constexpr auto kReapLimit = std::chrono::seconds(1);

// The parent of `pid` from /proc/<pid>/stat, or -1 when it has gone or cannot be read. The command
// name, in parentheses, may hold any byte, so the fields are counted from its end.
pid_t parent_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return -1;
  std::array<char, 1024> buffer{};
  const std::size_t size = std::fread(buffer.data(), 1, buffer.size(), file.get());
  const std::string_view stat(buffer.data(), size);
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return -1;
  // ") S ppid ..."
  char state = 0;
  long ppid = 0;
  const std::string rest(stat.substr(name_end + 1));
  if (std::sscanf(rest.c_str(), " %c %ld", &state, &ppid) != 2) return -1;
  return static_cast<pid_t>(ppid);
}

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
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return children;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc.get())) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    if (parent_of(pid) == self) children.push_back(pid);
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
