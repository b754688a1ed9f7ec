// Reading /proc/<pid>/{stat,fd,task,status,cmdline,environ} and /proc/net/tcp{,6}.
#include "support/proc.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/temp_dir.hpp"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

// E.g. pid 42 and "stat" give "/proc/42/stat".
std::string proc_path(pid_t pid, std::string_view what) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(what);
}

// Stops at the first error, so a directory that is gone or can't be read counts as 0, or as the
// entries read until then.
std::size_t entries_of(const std::string& dir) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

// The state letter and parent pid from /proc/<pid>/stat; false when there is no such process.
struct Stat {
  char state = 0;
  pid_t parent = 0;
};

// In "7 (a) b) S 1 ...", rfind finds the last ')'; close + 2 is the state letter and close + 4
// starts the parent pid, which atoi reads up to the next space.
bool read_stat(pid_t pid, Stat& stat) {
  const std::string line = slurp(proc_path(pid, "stat"));
  // The command name in parentheses may itself hold spaces and parentheses: read after the last
  // ')', where " S 1234 " follows.
  const std::size_t close = line.rfind(')');
  // Text without ')' or too short for the fields reads as no such process.
  if (close == std::string::npos || close + 4 > line.size()) return false;
  stat.state = line[close + 2];
  stat.parent = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
  return true;
}

// 'Z' is a zombie and 'X' a dead process; both count as ended.
bool living(const Stat& stat) { return stat.state != 'Z' && stat.state != 'X'; }

// Every process in /proc that has not ended, with its stat.
template <typename Visit>
void for_each_living_process(Visit visit) {
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    // Names in /proc that are not numbers ("self", "net") give 0 from atoi and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(it->path().filename().c_str()));
    Stat stat;
    if (pid > 0 && read_stat(pid, stat) && living(stat)) visit(pid, stat);
  }
}

// The value of `field` ("VmRSS:", "SigBlk:") in /proc/<pid>/status, or empty.
std::string status_field(pid_t pid, std::string_view field) {
  const std::string status = slurp(proc_path(pid, "status"));
  for (std::size_t at = 0; at < status.size();) {
    // find gives npos on a last line without '\n'; min clamps it to the end of the text.
    const std::size_t end = std::min(status.find('\n', at), status.size());
    const std::string_view line(status.data() + at, end - at);
    if (line.starts_with(field)) return std::string(line.substr(field.size()));
    at = end + 1;
  }
  return {};
}

// The NUL-separated entries of /proc/<pid>/cmdline or /proc/<pid>/environ.
std::vector<std::string> nul_separated(pid_t pid, std::string_view what) {
  const std::string text = slurp(proc_path(pid, what));
  std::vector<std::string> entries;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    entries.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return entries;
}

// Compares the file name only, so "/usr/bin/iperf3" and "iperf3" both match.
bool named_iperf3(const std::string& path) { return fs::path(path).filename() == "iperf3"; }

// The inode of the socket listening on `port` in one of /proc/net/tcp and tcp6, or 0.
unsigned long listener_inode_in(const char* table, int port) {
  // "e" opens the file close-on-exec, so spawned programs don't inherit it.
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(table, "re"), &std::fclose);
  if (!file) return 0;
  char line[512];
  // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout
  // inode", then one socket a line; the local address ends in the port in hexadecimal.
  if (std::fgets(line, sizeof line, file.get()) == nullptr) return 0;
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    char local[128];
    unsigned state = 0;
    unsigned long inode = 0;
    // Reads the local address, the hex state and the inode, skipping the other fields; a line that
    // doesn't yield all three is skipped.
    if (std::sscanf(line, "%*s %127s %*s %x %*s %*s %*s %*s %*s %lu", local, &state, &inode) != 3) {
      continue;
    }
    const char* colon = std::strrchr(local, ':');
    constexpr unsigned kListen = 0x0A;
    // 0x0A is the kernel's listening state; the port follows the last ':' in hex, e.g.
    // "0100007F:1451" is port 5201.
    if (state == kListen && colon != nullptr && std::strtol(colon + 1, nullptr, 16) == port) {
      return inode;
    }
  }
  return 0;
}

}  // namespace

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  // Ended processes are left out by for_each_living_process, so zombies are never counted as
  // children.
  for_each_living_process([&](pid_t pid, const Stat& stat) {
    if (stat.parent == parent) children.push_back(pid);
  });
  return children;
}

bool is_running(pid_t pid) {
  Stat stat;
  return read_stat(pid, stat) && living(stat);
}

// Polls every 5 ms; false if the process still runs at the deadline.
bool wait_ended(pid_t pid, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (is_running(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::size_t fd_count(pid_t pid) { return entries_of(proc_path(pid, "fd")); }

// Counts descriptors whose link target begins "socket:" (e.g. "socket:[12345]"); a link that can't
// be read gives an empty path and isn't counted.
std::size_t socket_count(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(proc_path(pid, "fd"), error), end; !error && it != end;
       it.increment(error)) {
    std::error_code unreadable;
    if (fs::read_symlink(it->path(), unreadable).string().starts_with("socket:")) ++count;
  }
  return count;
}

std::size_t thread_count(pid_t pid) { return entries_of(proc_path(pid, "task")); }

long status_kb(pid_t pid, std::string_view field) {
  const std::string value = status_field(pid, field);
  // -1 when the field is missing, which is also the case once the process is gone.
  return value.empty() ? -1 : std::atol(value.c_str());
}

long resident_kb(pid_t pid) { return status_kb(pid, "VmRSS:"); }

// SigBlk is a hex mask with bit signal - 1 set when blocked, e.g. SIGTERM (15) is bit 14; with no
// status it returns false, and with an empty list it returns true.
bool blocks_signals(pid_t pid, std::initializer_list<int> signals) {
  const std::string mask_text = status_field(pid, "SigBlk:");
  if (mask_text.empty()) return false;
  const unsigned long long mask = std::strtoull(mask_text.c_str(), nullptr, 16);
  for (const int signal : signals) {
    if (((mask >> (signal - 1)) & 1ULL) == 0) return false;
  }
  return true;
}

bool some_thread_waits_in(pid_t pid, std::string_view function) {
  std::error_code error;
  for (fs::directory_iterator it(proc_path(pid, "task"), error), end; !error && it != end;
       it.increment(error)) {
    // Substring match on each thread's wchan, so "pipe_write" also matches "anon_pipe_write".
    if (slurp(it->path() / "wchan").find(function) != std::string::npos) return true;
  }
  return false;
}

unsigned long listener_inode(int port) {
  // IPv4 table first; the first nonzero inode found is returned.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (const unsigned long inode = listener_inode_in(table, port); inode != 0) return inode;
  }
  return 0;
}

bool is_listening(int port) { return listener_inode(port) != 0; }

bool wait_listening(int port, int timeout_ms) {
  // Polls every 10 ms, and checks once more after the loop, so a timeout of 0 still checks once.
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (is_listening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return is_listening(port);
}

std::string command_line(pid_t pid) {
  std::string line;
  for (const std::string& argument : nul_separated(pid, "cmdline")) {
    if (!line.empty()) line += ' ';
    line += argument;
  }
  return line;
}

// Each argument is followed by a space, so "-p 5201 " does not match port 52010.
std::vector<pid_t> processes_matching(std::string_view needle) {
  std::vector<pid_t> pids;
  for_each_living_process([&](pid_t pid, const Stat& /*stat*/) {
    // Skips this process, whose own arguments could hold the needle.
    if (pid == ::getpid()) return;
    std::string spaced;
    for (const std::string& argument : nul_separated(pid, "cmdline")) spaced += argument + ' ';
    if (spaced.find(needle) != std::string::npos) pids.push_back(pid);
  });
  return pids;
}

bool runs_iperf3(pid_t pid) {
  const std::vector<std::string> argv = nul_separated(pid, "cmdline");
  // The fakes run under an interpreter: argv[0] is python3 or bash, argv[1] the script.
  return (!argv.empty() && named_iperf3(argv[0])) || (argv.size() > 1 && named_iperf3(argv[1]));
}

std::vector<pid_t> iperf3_with_environment(std::string_view name, std::string_view value) {
  const std::string entry = std::string(name) + "=" + std::string(value);
  std::vector<pid_t> found;
  // Matches only the exact entry `name=value`; the first match ends the scan of that process's
  // environment.
  for_each_living_process([&](pid_t pid, const Stat& /*stat*/) {
    if (!runs_iperf3(pid)) return;
    for (const std::string& variable : nul_separated(pid, "environ")) {
      if (variable == entry) {
        found.push_back(pid);
        return;
      }
    }
  });
  return found;
}

std::vector<pid_t> iperf3_left_behind(std::string_view name, std::string_view value) {
  // Scans again every 10 ms until no match is left or kIperf3Grace has passed; whatever the last
  // scan found is killed and returned, so an empty result means all were gone in time.
  const auto deadline = std::chrono::steady_clock::now() + kIperf3Grace;
  std::vector<pid_t> left = iperf3_with_environment(name, value);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = iperf3_with_environment(name, value);
  }
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
  return left;
}

}  // namespace orvo::testing
