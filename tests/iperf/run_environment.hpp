// What the tests of the client and server runs need of this process: the signal intake the runs
// take, the environment that puts a fake iperf3 first on PATH and steers it,
// and standard output captured while the server run writes to it. Each is put back afterwards.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sys/signal_intake.hpp"

namespace orvo::iperf::testing {

// True when this process has no child at all, not even an unreaped one: nothing of iperf3's group
// outlived the run, and every process of it that became ours was reaped.
inline bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// While this lives: the signals taken as the programs take them (SIGINT, SIGTERM and SIGCHLD
// blocked in the calling thread and in threads it starts afterwards, this process the subreaper of
// its descendants), and `variables` set in the environment. A SIGINT or SIGTERM still pending at
// the end (sent by a test to a run that did not take it) is taken then by the intake, so that
// unblocking it does not end the test program.
class RunEnvironment {
 public:
  explicit RunEnvironment(std::vector<std::pair<std::string, std::string>> variables)
      : signals_(sys::SignalIntake::take({.subreaper = true})) {
    EXPECT_TRUE(signals_.has_value()) << signals_.error().message();
    for (auto& [name, value] : variables) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      EXPECT_EQ(setenv(name.c_str(), value.c_str(), 1), 0) << name;
    }
  }
  RunEnvironment(const RunEnvironment&) = delete;
  RunEnvironment& operator=(const RunEnvironment&) = delete;
  ~RunEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

  // What the runs take as their signals.
  [[nodiscard]] sys::SignalIntake& signals() { return *signals_; }

 private:
  Expected<sys::SignalIntake> signals_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Standard output (descriptor 1) redirected into a pipe while this lives, read on a thread of its
// own. `seen`, when given, runs on that thread after every read with everything read so far; it
// must not print to standard output, which is this pipe. Create it after RunEnvironment, so that
// its thread blocks the signals too.
class StdoutCapture {
 public:
  explicit StdoutCapture(std::function<void(const std::string&)> seen = {})
      : seen_(std::move(seen)) {
    std::fflush(stdout);
    int ends[2] = {-1, -1};
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
    close(ends[1]);
    reader_ = std::thread([this, read_end = ends[0]] { read_all(read_end); });
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture() { (void)finish(); }

  // Puts standard output back and returns everything written to it meanwhile.
  std::string finish() {
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);  // closes the pipe's last write end: the reader sees its end
      close(saved_);
      saved_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  void read_all(int fd) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text_.append(buffer, static_cast<std::size_t>(got));
      if (seen_) seen_(text_);
    }
    close(fd);
  }

  std::function<void(const std::string&)> seen_;
  int saved_ = -1;
  std::string text_;
  std::thread reader_;
};

}  // namespace orvo::iperf::testing
