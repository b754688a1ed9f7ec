// Reading /proc/<pid>/{fd,task,status,cmdline,environ} for the end-to-end tests.
#include "e2e/proc_watch.hpp"

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "e2e/session.hpp"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;

// Builds the path of one entry under a process's /proc folder: pid 42 and "fd" give "/proc/42/fd".
std::string proc_path(pid_t pid, std::string_view what) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(what);
}

// Counts the directory's entries. An error opening or advancing the iterator ends the loop, so a
// process that is gone counts 0.
std::size_t entries_of(const std::string& dir) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

// Reads in binary so the NUL separators of cmdline and environ survive. A file that cannot be
// opened reads as an empty string.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value of `field` ("VmRSS:", "SigBlk:") in /proc/<pid>/status, or empty.
std::string status_field(pid_t pid, std::string_view field) {
  // The value returned keeps any whitespace after the field name; atol and strtoull skip it.
  std::ifstream in(proc_path(pid, "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return line.substr(field.size());
  }
  return {};
}

// The NUL-separated entries of /proc/<pid>/cmdline or /proc/<pid>/environ.
std::vector<std::string> nul_separated(pid_t pid, std::string_view what) {
  const std::string text = read_whole(proc_path(pid, what));
  std::vector<std::string> entries;
  // Splits on each NUL, and keeps a last entry that lacks one. "a\0b\0" gives "a" then "b" and
  // stops at 4. Empty text gives no entries.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    entries.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return entries;
}

// Only the last path component counts, so "/usr/bin/iperf3" and a bare "iperf3" both match.
bool named_iperf3(const std::string& path) { return fs::path(path).filename() == "iperf3"; }

}  // namespace

std::size_t fd_count(pid_t pid) { return entries_of(proc_path(pid, "fd")); }

std::size_t socket_count(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  // Each descriptor is a symlink whose target reads "socket:[inode]" for a socket.
  for (fs::directory_iterator it(proc_path(pid, "fd"), error), end; !error && it != end;
       it.increment(error)) {
    std::error_code unreadable;
    // A link that cannot be read yields an empty path, so it is not counted.
    if (fs::read_symlink(it->path(), unreadable).string().starts_with("socket:")) ++count;
  }
  return count;
}

std::size_t thread_count(pid_t pid) { return entries_of(proc_path(pid, "task")); }

long resident_kb(pid_t pid) {
  const std::string value = status_field(pid, "VmRSS:");
  // atol stops at the " kB" suffix, leaving only the number.
  return value.empty() ? -1 : std::atol(value.c_str());
}

bool blocks_signals(pid_t pid, std::initializer_list<int> signals) {
  const std::string mask_text = status_field(pid, "SigBlk:");
  if (mask_text.empty()) return false;
  // SigBlk is a hex mask in which bit n-1 stands for signal n: SIGTERM (15) is bit 14. An empty
  // list of signals gives true.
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
    // A wchan that cannot be read comes back empty and never matches.
    if (read_whole((it->path() / "wchan").string()).find(function) != std::string::npos) {
      return true;
    }
  }
  return false;
}

unsigned long listener_inode(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // Skipped so that the loop sees only socket rows.
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      // The local address is hex "address:port", and the inode is the tenth field.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const std::size_t colon = local.rfind(':');
      // State 0A is a listening socket. The port is hex, so "1451" is 5201. rfind takes the colon
      // before the port in either table.
      if (state == "0A" && colon != std::string::npos &&
          std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        return inode;
      }
    }
  }
  // Returns 0 when neither table has a listener on the port.
  return 0;
}

std::string command_line(pid_t pid) {
  std::string line;
  for (const std::string& argument : nul_separated(pid, "cmdline")) {
    if (!line.empty()) line += ' ';
    line += argument;
  }
  return line;
}

bool runs_iperf3(pid_t pid) {
  const std::vector<std::string> argv = nul_separated(pid, "cmdline");
  // The fakes run under an interpreter: argv[0] is python3 or bash, argv[1] the script.
  return (!argv.empty() && named_iperf3(argv[0])) || (argv.size() > 1 && named_iperf3(argv[1]));
}

std::vector<pid_t> iperf3_with_environment(std::string_view name, std::string_view value) {
  const std::string entry = std::string(name) + "=" + std::string(value);
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  // If /proc cannot be opened, no process is found.
  if (proc == nullptr) return found;
  while (const dirent* item = readdir(proc)) {
    // Names that are not numbers, such as "self" or "net", parse as 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(item->d_name));
    if (pid <= 0 || !is_running(pid) || !runs_iperf3(pid)) continue;
    for (const std::string& variable : nul_separated(pid, "environ")) {
      // The whole entry must be equal, so a marker "1.1" does not match "1.10".
      if (variable == entry) {
        found.push_back(pid);
        break;
      }
    }
  }
  closedir(proc);
  return found;
}

}  // namespace orvo::testing
