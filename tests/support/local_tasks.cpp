// A local stand-in for one Slurm job step of a task per node, as `srun -l --input=all` runs it,
// for the tests that run a step on this machine without Slurm. Used by the tests only.
//
//   local_tasks NODE... -- COMMAND [ARGUMENT...]
//
// Runs COMMAND (looked up on PATH) once per NODE, as task t (0, 1, ... in the order given), with
// SLURM_PROCID=t, SLURMD_NODENAME=NODE, SLURM_NODEID=t, SLURM_LOCALID=0 and SLURM_NTASKS=N added
// to its environment. As srun does:
// - its standard input is copied to every task's (a task that has closed its own is left out);
// - every line a task writes on its standard output is written on ours as "<t>: <line>", t padded
//   with spaces on the left to the width of the number of tasks (" 3: " from 10 tasks on), and the
//   same for standard error on ours; a line longer than 1024 bytes is cut into pieces of 1024
//   bytes (line break excluded), each a line of its own, and a last line without a line break
//   gets one;
// - SIGTERM, SIGINT and SIGHUP are passed on to every task that runs;
// - a task that ends with a nonzero status or by a signal is told on our standard error as
//   "local_tasks: error: NODE: task t: Exited with exit code C" or
//   "local_tasks: error: NODE: task t: <signal's description>";
// - a command that cannot be run is a task's failure: "local_tasks: error: execve(): COMMAND:
//   <reason>" on its standard error, and it exits with the error's number.
// It ends once every task has ended and its output has been read (or 1 s after the last task has
// ended, when something a task started still holds its output), with the highest status among
// the tasks' (128 + the signal's number for one that a signal ended), or 1 on a usage error or a
// failure of its own.
//
// No task outlives it: the tasks stay in local_tasks's own process group, so that killing that
// group (as orvo-mesh does with a step that does not stop) kills them all at once; and each task
// is started with PR_SET_PDEATHSIG = SIGKILL, so that when local_tasks alone is killed its tasks
// are killed too.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kMaxLineBytes = 1024;
// What is read at once, and how much may wait for a reader before we stop reading more for it.
constexpr std::size_t kReadBytes = 65536;
constexpr std::size_t kMaxPendingBytes = std::size_t{1} << 20;
constexpr std::chrono::milliseconds kOutputGrace{1000};
constexpr std::array<int, 3> kForwarded = {SIGTERM, SIGINT, SIGHUP};

[[noreturn]] void fail(const std::string& what) {
  const std::string line = "local_tasks: error: " + what + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  // The tasks, in our group, go with us; their parent-death signal covers those that would not.
  ::_exit(1);
}

[[noreturn]] void fail_errno(const std::string& call) { fail(call + ": " + std::strerror(errno)); }

// Bytes waiting to be written to a descriptor that may not take them all at once.
struct Sink {
  int fd = -1;
  std::string pending{};
  bool broken = false;  // its reader has gone: what comes is dropped

  void add(std::string_view bytes) {
    if (!broken) pending.append(bytes);
  }
  // Writes what it can without waiting; a reader gone breaks the sink.
  void write_some() {
    while (!pending.empty()) {
      // At most PIPE_BUF at once: a pipe that polls writable takes that much without blocking.
      const std::size_t size = std::min<std::size_t>(pending.size(), PIPE_BUF);
      const ssize_t written = ::write(fd, pending.data(), size);
      if (written < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        broken = true;
        pending.clear();
        return;
      }
      pending.erase(0, static_cast<std::size_t>(written));
      if (static_cast<std::size_t>(written) < size) return;
    }
  }
};

// One of a task's output streams, cut into labelled lines on their way to `sink`.
struct Stream {
  int fd = -1;  // -1 once at its end
  std::string partial{};
  Sink* sink = nullptr;
  const std::string* label = nullptr;

  void emit(std::string_view text) const {
    std::string line = *label;
    line.append(text);
    line.push_back('\n');
    sink->add(line);
  }
  // Every complete line of `partial`, and every 1024-byte piece of a line known to be longer.
  void emit_lines() {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = partial.find('\n', start);
      const std::size_t available = (end == std::string::npos ? partial.size() : end) - start;
      if (available > kMaxLineBytes) {
        emit(std::string_view(partial).substr(start, kMaxLineBytes));
        start += kMaxLineBytes;
        continue;
      }
      if (end == std::string::npos) break;
      emit(std::string_view(partial).substr(start, end - start));
      start = end + 1;
    }
    partial.erase(0, start);
  }
  void close() {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    if (!partial.empty()) emit(partial);
    partial.clear();
  }
  void read_some() {
    std::array<char, kReadBytes> buffer{};
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
      close();
      return;
    }
    partial.append(buffer.data(), static_cast<std::size_t>(got));
    emit_lines();
  }
};

struct Task {
  std::string node;
  std::string label;  // "<t>: ", padded
  pid_t pid = -1;
  Sink input;
  Stream out;
  Stream err;
  bool ended = false;
  bool told = false;  // its end has been told, or needed no telling
  int wait_status = 0;

  [[nodiscard]] int status() const {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return 128 + WTERMSIG(wait_status);
  }
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (std::string& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) fail_errno("fcntl");
}

// Each task needs three descriptors here: take what the hard limit allows.
rlimit raise_descriptor_limit() {
  rlimit saved{};
  if (::getrlimit(RLIMIT_NOFILE, &saved) == 0 && saved.rlim_cur < saved.rlim_max) {
    rlimit raised = saved;
    raised.rlim_cur = raised.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return saved;
}

struct Plan {
  std::vector<std::string> nodes;
  std::vector<std::string> command;
};

Plan read_arguments(int argc, char** argv) {
  Plan plan;
  int at = 1;
  for (; at < argc && std::string_view(argv[at]) != "--"; ++at) plan.nodes.emplace_back(argv[at]);
  if (at < argc) ++at;
  for (; at < argc; ++at) plan.command.emplace_back(argv[at]);
  if (plan.nodes.empty() || plan.command.empty()) {
    fail("usage: local_tasks NODE... -- COMMAND [ARGUMENT...]");
  }
  return plan;
}

// Runs in the child after fork: this program is single-threaded, so what it calls is safe here.
[[noreturn]] void run_task(const Plan& plan, std::size_t task, pid_t parent, int in, int out,
                           int err, const sigset_t& saved_mask, const rlimit& saved_limit) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || ::getppid() != parent) ::_exit(127);
  if (::dup2(in, STDIN_FILENO) == -1 || ::dup2(out, STDOUT_FILENO) == -1 ||
      ::dup2(err, STDERR_FILENO) == -1) {
    ::_exit(127);
  }
  (void)::signal(SIGPIPE, SIG_DFL);
  (void)::sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  (void)::setrlimit(RLIMIT_NOFILE, &saved_limit);
  const std::string number = std::to_string(task);
  ::setenv("SLURM_PROCID", number.c_str(), 1);
  ::setenv("SLURM_NODEID", number.c_str(), 1);
  ::setenv("SLURM_LOCALID", "0", 1);
  ::setenv("SLURM_NTASKS", std::to_string(plan.nodes.size()).c_str(), 1);
  ::setenv("SLURMD_NODENAME", plan.nodes[task].c_str(), 1);
  std::vector<std::string> argv = plan.command;
  ::execvp(argv[0].c_str(), pointers(argv).data());
  const int reason = errno;
  const std::string line =
      "local_tasks: error: execve(): " + argv[0] + ": " + std::strerror(reason) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(reason);
}

class Step {
 public:
  explicit Step(Plan plan) : plan_(std::move(plan)) {}

  int run() {
    block_signals();
    const rlimit saved_limit = raise_descriptor_limit();
    start_tasks(saved_limit);
    input_open_ = true;
    while (!done()) poll_once();
    finish();
    int highest = 0;
    for (const Task& task : tasks_) highest = std::max(highest, task.status());
    return highest;
  }

 private:
  void block_signals() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal : kForwarded) ::sigaddset(&set, signal);
    ::sigaddset(&set, SIGCHLD);
    // Blocked before the first fork, so that no task's end comes before the descriptor that
    // reads it.
    if (::sigprocmask(SIG_BLOCK, &set, &saved_mask_) == -1) fail_errno("sigprocmask");
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals_ == -1) fail_errno("signalfd");
    (void)::signal(SIGPIPE, SIG_IGN);
  }

  void start_tasks(const rlimit& saved_limit) {
    const std::size_t count = plan_.nodes.size();
    const std::size_t width = std::to_string(count).size();
    tasks_.resize(count);
    const pid_t parent = ::getpid();
    for (std::size_t t = 0; t < count; ++t) {
      Task& task = tasks_[t];
      task.node = plan_.nodes[t];
      const std::string number = std::to_string(t);
      task.label = std::string(width - number.size(), ' ') + number + ": ";
      std::array<int, 2> in{}, out{}, err{};
      if (::pipe2(in.data(), O_CLOEXEC) == -1 || ::pipe2(out.data(), O_CLOEXEC) == -1 ||
          ::pipe2(err.data(), O_CLOEXEC) == -1) {
        fail_errno("pipe2");
      }
      task.pid = ::fork();
      if (task.pid == -1) fail_errno("fork");
      if (task.pid == 0) {
        run_task(plan_, t, parent, in[0], out[1], err[1], saved_mask_, saved_limit);
      }
      ::close(in[0]);
      ::close(out[1]);
      ::close(err[1]);
      for (const int fd : {in[1], out[0], err[0]}) set_nonblocking(fd);
      task.input.fd = in[1];
      task.out = Stream{.fd = out[0], .sink = &stdout_, .label = &task.label};
      task.err = Stream{.fd = err[0], .sink = &stderr_, .label = &task.label};
    }
  }

  [[nodiscard]] bool all_ended() const {
    return std::ranges::all_of(tasks_, [](const Task& task) { return task.ended; });
  }

  [[nodiscard]] bool done() {
    if (!all_ended()) return false;
    const bool output_open = std::ranges::any_of(
        tasks_, [](const Task& task) { return task.out.fd >= 0 || task.err.fd >= 0; });
    if (!output_open) return true;
    return std::chrono::steady_clock::now() >= grace_end_;
  }

  // Whether the tasks' input may take more: no task's queue is full.
  [[nodiscard]] bool input_wanted() const {
    return std::ranges::none_of(tasks_, [](const Task& task) {
      return task.input.fd >= 0 && task.input.pending.size() >= kMaxPendingBytes;
    });
  }

  void poll_once() {
    std::vector<pollfd> fds;
    std::vector<void (Step::*)(std::size_t)> handlers;
    std::vector<std::size_t> subjects;
    const auto watch = [&](int fd, short events, void (Step::*handler)(std::size_t),
                           std::size_t subject) {
      fds.push_back({.fd = fd, .events = events, .revents = 0});
      handlers.push_back(handler);
      subjects.push_back(subject);
    };
    watch(signals_, POLLIN, &Step::on_signals, 0);
    if (input_open_ && input_wanted()) watch(STDIN_FILENO, POLLIN, &Step::on_input, 0);
    if (!stdout_.pending.empty()) watch(STDOUT_FILENO, POLLOUT, &Step::on_stdout, 0);
    if (!stderr_.pending.empty()) watch(STDERR_FILENO, POLLOUT, &Step::on_stderr, 0);
    for (std::size_t t = 0; t < tasks_.size(); ++t) {
      const Task& task = tasks_[t];
      if (task.input.fd >= 0 && !task.input.pending.empty()) {
        watch(task.input.fd, POLLOUT, &Step::on_task_input, t);
      }
      if (task.out.fd >= 0 && stdout_.pending.size() < kMaxPendingBytes) {
        watch(task.out.fd, POLLIN, &Step::on_task_output, t);
      }
      if (task.err.fd >= 0 && stderr_.pending.size() < kMaxPendingBytes) {
        watch(task.err.fd, POLLIN, &Step::on_task_errors, t);
      }
    }
    int timeout_ms = -1;
    if (all_ended()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          grace_end_ - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::max<long>(0, static_cast<long>(left.count())));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) return;
      fail_errno("poll");
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) (this->*handlers[i])(subjects[i]);
    }
    tell_ends();
  }

  void on_signals(std::size_t /*unused*/) {
    signalfd_siginfo info{};
    while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int number = static_cast<int>(info.ssi_signo);
      if (number == SIGCHLD) {
        reap();
        continue;
      }
      for (const Task& task : tasks_) {
        if (!task.ended) (void)::kill(task.pid, number);
      }
    }
  }

  void reap() {
    for (;;) {
      int wait_status = 0;
      const pid_t pid = ::waitpid(-1, &wait_status, WNOHANG);
      if (pid <= 0) return;
      for (Task& task : tasks_) {
        if (task.pid != pid) continue;
        task.ended = true;
        task.wait_status = wait_status;
      }
      if (all_ended()) grace_end_ = std::chrono::steady_clock::now() + kOutputGrace;
    }
  }

  void on_input(std::size_t /*unused*/) {
    std::array<char, kReadBytes> buffer{};
    const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
      input_open_ = false;
      for (Task& task : tasks_) close_input_when_written(task);
      return;
    }
    const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
    for (Task& task : tasks_) {
      if (task.input.fd < 0) continue;
      task.input.add(bytes);
      on_task_input_of(task);
    }
  }

  void close_input_when_written(Task& task) const {
    if (task.input.fd < 0) return;
    if (task.input.broken || (!input_open_ && task.input.pending.empty())) {
      ::close(task.input.fd);
      task.input.fd = -1;
      task.input.pending.clear();
    }
  }

  void on_task_input_of(Task& task) const {
    task.input.write_some();
    close_input_when_written(task);
  }

  void on_task_input(std::size_t t) { on_task_input_of(tasks_[t]); }
  void on_task_output(std::size_t t) { tasks_[t].out.read_some(); }
  void on_task_errors(std::size_t t) { tasks_[t].err.read_some(); }
  void on_stdout(std::size_t /*unused*/) { stdout_.write_some(); }
  void on_stderr(std::size_t /*unused*/) { stderr_.write_some(); }

  // A task's end is told once its output has been read, so that its own last words come first.
  void tell_ends() {
    for (Task& task : tasks_) {
      if (task.ended && !task.told && task.out.fd < 0 && task.err.fd < 0) tell_end(task);
    }
  }

  void tell_end(Task& task) {
    task.told = true;
    std::string how;
    if (WIFEXITED(task.wait_status)) {
      if (WEXITSTATUS(task.wait_status) == 0) return;
      how = "Exited with exit code " + std::to_string(WEXITSTATUS(task.wait_status));
    } else {
      how = ::strsignal(WTERMSIG(task.wait_status));
      if (WCOREDUMP(task.wait_status)) how += " (core dumped)";
    }
    const std::size_t number = static_cast<std::size_t>(&task - tasks_.data());
    stderr_.add("local_tasks: error: " + task.node + ": task " + std::to_string(number) + ": " +
                how + "\n");
  }

  // Every task has ended: what is still open is read no further, and every end is told.
  void finish() {
    for (Task& task : tasks_) {
      task.out.close();
      task.err.close();
      if (task.input.fd >= 0) ::close(task.input.fd);
      task.input.fd = -1;
    }
    tell_ends();
    for (Sink* sink : {&stdout_, &stderr_}) {
      // Nothing is left to serve but this output, so waiting on its reader is all there is.
      while (!sink->pending.empty() && !sink->broken) {
        pollfd fd{.fd = sink->fd, .events = POLLOUT, .revents = 0};
        if (::poll(&fd, 1, -1) < 0 && errno != EINTR) break;
        sink->write_some();
      }
    }
  }

  Plan plan_;
  std::vector<Task> tasks_;
  Sink stdout_{.fd = STDOUT_FILENO};
  Sink stderr_{.fd = STDERR_FILENO};
  int signals_ = -1;
  sigset_t saved_mask_{};
  bool input_open_ = false;
  std::chrono::steady_clock::time_point grace_end_{};
};

}  // namespace

int main(int argc, char** argv) { return Step(read_arguments(argc, argv)).run(); }
