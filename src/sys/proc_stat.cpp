// Reading /proc's process list and its stat files.
#include "sys/proc_stat.hpp"

#include <dirent.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "sys/syscall.hpp"

namespace orvo::sys {

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  // The "e" mode opens it close-on-exec; a pid that has exited has no file, which yields nullopt.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return std::nullopt;
  std::array<char, 1024> buffer{};
  // One read of at most 1024 bytes; only the name and the three fields after it are needed.
  const std::size_t size = std::fread(buffer.data(), 1, buffer.size(), file.get());
  const std::string_view stat(buffer.data(), size);
  // The command name, in parentheses, may hold any byte, so the fields are counted from its end.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  // ") S ppid pgrp ..."
  char state = 0;
  long parent = 0;
  long group = 0;
  // Copied so that sscanf gets NUL-terminated text: ") S 1 1234 ..." gives state 'S', parent 1 and
  // group 1234.
  const std::string rest(stat.substr(name_end + 1));
  if (std::sscanf(rest.c_str(), " %c %ld %ld", &state, &parent, &group) != 3) return std::nullopt;
  return ProcStat{.parent = static_cast<pid_t>(parent), .group = static_cast<pid_t>(group)};
}

Expected<std::vector<pid_t>> list_pids() {
  // The closedir deleter runs on return, after readdir has walked every entry.
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return std::unexpected(syscall_error("open /proc", errno));
  std::vector<pid_t> pids;
  while (const dirent* entry = ::readdir(proc.get())) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    // Only names that parse whole as a positive number count: "self" fails to parse, and "12a"
    // stops short of the end.
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

}  // namespace orvo::sys
