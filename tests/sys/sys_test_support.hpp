// Files in scratch directories, reading a pipe to its end, descriptor counts and signal-state
// guards shared by the sys tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"
#include "sys/chunked_read.hpp"
#include "sys/fd.hpp"

namespace orvo::sys::testing {

using orvo::testing::TempDir;

// Writes `content` to <dir>/<name> with permission bits `mode`; returns its path.
inline std::string write_file_with_mode(const TempDir& dir, std::string_view name,
                                        std::string_view content, mode_t mode) {
  const std::string path = dir.write(name, content);
  if (::chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << path;
  return path;
}

// Makes the directory <dir>/<name> (and its parents); returns its path.
inline std::string make_directory(const TempDir& dir, std::string_view name) {
  const std::string path = dir.file(name);
  std::filesystem::create_directories(path);
  return path;
}

// Everything `fd` holds until end of file; fails like read_some.
inline Expected<std::string> read_to_end(const Fd& fd) {
  std::string data;
  auto read = read_chunks(fd, [&](std::string_view chunk) { data.append(chunk); });
  if (!read) return std::unexpected(std::move(read.error()));
  return data;
}

// The descriptors open in this process. The listing's own descriptor is among them; it is the
// same number on every call unless something leaked, so two calls compare as they should.
inline std::set<int> open_fds() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// The descriptors open in this process without close-on-exec: what any child inherits anyway.
inline std::set<int> inheritable_fds() {
  std::set<int> fds;
  for (const int fd : open_fds()) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

// Blocks `signals` in the calling thread until destroyed.
class ScopedBlockedSignals {
 public:
  explicit ScopedBlockedSignals(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ScopedBlockedSignals(const ScopedBlockedSignals&) = delete;
  ScopedBlockedSignals& operator=(const ScopedBlockedSignals&) = delete;
  ~ScopedBlockedSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_{};
};

// Gives `signal` the handler `handler` (SIG_IGN, or a function) without SA_RESTART, so that the
// signal interrupts blocking calls, until destroyed.
class ScopedSignalHandler {
 public:
  ScopedSignalHandler(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_, &action, &previous_);
  }
  ScopedSignalHandler(const ScopedSignalHandler&) = delete;
  ScopedSignalHandler& operator=(const ScopedSignalHandler&) = delete;
  ~ScopedSignalHandler() { sigaction(signal_, &previous_, nullptr); }

 private:
  int signal_;
  struct sigaction previous_{};
};

}  // namespace orvo::sys::testing
