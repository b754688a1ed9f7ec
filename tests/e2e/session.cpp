// A child with pipes on its output streams, read incrementally with poll.
#include "e2e/session.hpp"

#include "e2e/run_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>


namespace orvo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps to zero once the deadline has passed, because poll treats a negative timeout as waiting
// forever while zero returns at once.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The state letter and parent pid from /proc/<pid>/stat, or nothing when there is no such process.
// The command name in parentheses may itself hold spaces and parentheses, so parse after the last
// ')'.
bool read_stat(pid_t pid, char& state, pid_t& parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const std::size_t close = line.rfind(')');
  // For "1 (init) S 0 ...", the ')' is at index 7, the state is at index 9 and the parent pid
  // starts at index 11; this check keeps both reads inside the line.
  if (close == std::string::npos || close + 4 > line.size()) return false;
  state = line[close + 2];
  parent = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
  return true;
}

}  // namespace

Session::Session(std::vector<std::string> argv, SessionOptions options) {
  int out_pipe[2];
  int err_pipe[2];
  // Both pipes are close-on-exec, but the copies that dup2 puts on the child's descriptors 1 and 2
  // are not, so only those reach the program.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<std::string> env = merged_environment(options.env);
  std::vector<char*> arg_ptrs = pointers(argv);
  std::vector<char*> env_ptrs = pointers(env);
  const int spawned =
      posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write ends so that a read returns 0 once the program and anything it
  // started close theirs; otherwise end of output would never be seen.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawnp " << argv[0] << ": " << std::strerror(spawned);
    // Resetting the pid keeps the destructor, signal and wait from acting on a process that never
    // started.
    pid_ = -1;
    close(out_pipe[0]);
    close(err_pipe[0]);
    return;
  }
  // With the read end closed, out_fd_ stays -1, so read_until returns false at once and only
  // standard error is pumped.
  if (options.close_stdout) {
    close(out_pipe[0]);
  } else {
    out_fd_ = out_pipe[0];
  }
  err_fd_ = err_pipe[0];
}

Session::~Session() {
  // Only a program that wait has not reaped is killed; waitpid is retried on EINTR so that no
  // zombie is left.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool Session::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // poll ignores entries with a negative fd, so one closed stream may stay in the array; once both
  // are closed there is nothing to wait for.
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  if (poll(fds, 2, timeout_ms) <= 0) return false;
  int* owned[2] = {&out_fd_, &err_fd_};
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[65536];
    const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fds[i].fd);
      *owned[i] = -1;
    }
  }
  return true;
}

bool Session::read_until(const std::function<bool(const std::string&)>& done, int timeout_s) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  // `done` is checked before any read, so output already gathered satisfies it without waiting.
  while (!done(out_)) {
    // Once standard output has closed nothing more can arrive there.
    if (out_fd_ < 0 || Clock::now() >= deadline) return false;
    pump(milliseconds_until(deadline));
  }
  return true;
}

bool Session::read_until(std::string_view text, std::size_t from, int timeout_s) {
  return read_until(
      [&](const std::string& out) {
        // With from 10 and out "abc", this is false until at least 10 bytes have arrived.
        return out.size() >= from && out.find(text, from) != std::string::npos;
      },
      timeout_s);
}

void Session::signal(int number) const {
  if (pid_ > 0 && status_ < 0) kill(pid_, number);
}

int Session::wait(int timeout_s) {
  // A second call returns the cached status; a failed spawn returns -1.
  if (pid_ <= 0 || status_ >= 0) return status_;
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  // The program's end, not its pipes' end, decides: a child of it may hold standard error open.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "program still running after " << timeout_s << " s; killed";
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    // Draining while waiting lets a program blocked on a full pipe go on; the sleep keeps this
    // from spinning when both pipes are already closed.
    if (!pump(10)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Whatever it wrote before it ended is still in the pipes.
  while (pump(0)) {
  }
  // For example, a program ended by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = readdir(proc)) {
    // Entries that are not numbers give 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    char state = 0;
    pid_t ppid = 0;
    if (pid > 0 && read_stat(pid, state, ppid) && ppid == parent && state != 'Z') {
      children.push_back(pid);
    }
  }
  closedir(proc);
  return children;
}

bool is_running(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  // 'Z' (zombie) and 'X' (dead) both count as ended, as does a pid with no stat file.
  return read_stat(pid, state, parent) && state != 'Z' && state != 'X';
}

bool wait_ended(pid_t pid, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (is_running(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace orvo::testing
