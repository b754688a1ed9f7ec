// Programs started with posix_spawn, their two output pipes read with poll.
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "support/harness_failure.hpp"
#include "support/source_tree.hpp"

// The environment of this process, which merged_environment copies.
extern char** environ;

namespace orvo::testing {
namespace {

using Clock = std::chrono::steady_clock;

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped to 0 once the deadline has passed, because poll would wait forever on a negative
  // timeout.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int status_of(int wait_status) {
  // E.g. exit 3 gives 3, and death by SIGKILL gives 128 + 9 = 137.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Setting -1 means a second call closes nothing; pump, read_until and read_to_end treat -1 as a
// stream that has ended.
void close_if_open(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns posix_spawn_file_actions_t for the length of one spawn.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  [[nodiscard]] posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

}  // namespace

// Keyed by name, so an `extra` entry replaces an inherited one with the same name (PATH=...
// overrides PATH); the result is sorted by name.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    entries[entry.substr(0, entry.find('='))] = entry;
  }
  for (const std::string& entry : extra) entries[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> out;
  for (auto& [name, entry] : entries) out.push_back(entry);
  return out;
}

// The pointers point into `strings` and are valid only while it lives unchanged; the trailing
// nullptr ends the list as posix_spawnp needs.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// argv.at(0) throws on an empty argv; the pipes are close-on-exec, and only the ends that dup2
// moves onto 1 and 2 reach the child.
Session::Session(std::vector<std::string> argv, ProcessOptions options) : name_(argv.at(0)) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    harness_failure("pipe2: " + std::string(std::strerror(errno)));
    return;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    harness_failure("pipe2: " + std::string(std::strerror(errno)));
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return;
  }
  SpawnActions actions;
  if (options.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(actions.get(), options.stdin_fd, STDIN_FILENO);
  } else {
    // Standard input is /dev/null unless the caller gives a descriptor, so the child never reads
    // the test's own input.
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(
      actions.get(), options.stdout_fd >= 0 ? options.stdout_fd : out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(
      actions.get(), options.stderr_fd >= 0 ? options.stderr_fd : err_pipe[1], STDERR_FILENO);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd.c_str());
  }
  std::vector<std::string> env = merged_environment(options.env);
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> env_pointers = pointers(env);
  const int spawned = posix_spawnp(&pid_, argv[0].c_str(), actions.get(), nullptr,
                                   argv_pointers.data(), env_pointers.data());
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The write ends have just been closed here, so each read end reports end of file once the child
  // and whatever inherited them have closed theirs.
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (spawned != 0) {
    harness_failure("posix_spawnp " + argv[0] + ": " + std::strerror(spawned));
    // pid_ -1 makes signal(), wait() and the destructor do nothing.
    pid_ = -1;
    close_if_open(out_fd_);
    close_if_open(err_fd_);
    return;
  }
  // A stream given a descriptor of the caller's has nothing here to read.
  if (options.close_stdout || options.stdout_fd >= 0) close_if_open(out_fd_);
  if (options.stderr_fd >= 0) close_if_open(err_fd_);
}

Session Session::adopt(pid_t pid, int out_fd, int err_fd) { return Session(pid, out_fd, err_fd); }

// A child that has not been waited for is killed and reaped, retrying waitpid when a signal
// interrupts it.
Session::~Session() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close_if_open(out_fd_);
  close_if_open(err_fd_);
}

// One poll over both pipes; a -1 descriptor is ignored by poll. Returns false when both are closed
// or nothing arrives in time. Reading 0 (end of file) or an error other than EINTR closes that
// stream.
bool Session::pump(int timeout_ms) {
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(fds, 2, timeout_ms) <= 0) return false;
  int* owned[2] = {&out_fd_, &err_fd_};
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    std::array<char, 65536> buffer;
    const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
    if (got > 0) {
      sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close_if_open(*owned[i]);
    }
  }
  return true;
}

// Only standard output is tested, but standard error is still gathered by pump; the default
// timeout comes from the declaration.
bool Session::read_until(const std::function<bool(const std::string&)>& done, int timeout_s) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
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
        // Searches from `from`, so text before that offset doesn't count; until the output reaches
        // `from`, the answer is false.
        return out.size() >= from && out.find(text, from) != std::string::npos;
      },
      timeout_s);
}

bool Session::read_to_end(int timeout_s) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  // Ends only when both streams are closed, which needs every holder of the write ends to close
  // them.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (Clock::now() >= deadline) return false;
    pump(milliseconds_until(deadline));
  }
  return true;
}

void Session::signal(int number) const {
  // Only before the child has been reaped, so the signal can't reach another process that reuses
  // the pid.
  if (pid_ > 0 && status_ < 0) ::kill(pid_, number);
}

int Session::wait(int timeout_s) {
  if (pid_ <= 0 || status_ >= 0) return status_;
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  int wait_status = 0;
  // Keeps pumping while the child runs, so a child blocked on a full pipe can still finish.
  while (::waitpid(pid_, &wait_status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      harness_failure(name_ + " still running after " + std::to_string(timeout_s) + " s; killed");
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (!pump(10)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Whatever it wrote before it ended is still in the pipes.
  while (pump(0)) {
  }
  // A later call returns this cached status.
  status_ = status_of(wait_status);
  return status_;
}

Outcome run_process(const std::vector<std::string>& argv, const ProcessOptions& options,
                    int timeout_s) {
  Session session(argv, options);
  // Reads until both streams close, then reaps the child; on timeout it is killed, and wait()
  // still collects its status.
  if (session.pid() > 0 && !session.read_to_end(timeout_s)) {
    harness_failure(argv[0] + " still running after " + std::to_string(timeout_s) + " s; killed");
    session.signal(SIGKILL);
  }
  const int status = session.wait();
  return {.out = session.out(), .err = session.err(), .status = status};
}

Outcome run_tool(const std::vector<std::string>& args, const ProcessOptions& options,
                 int timeout_s) {
  // The tool's own command comes first, then `args`.
  std::vector<std::string> argv = tool_command();
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options, timeout_s);
}

}  // namespace orvo::testing
