// fork + execve with the child's set-up done in async-signal-safe steps, and control through a
// pidfd or, on kernels without one, by pid.
#include "sys/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <utility>
#include <vector>

#include "sys/syscall.hpp"

// glibc 2.36 declares pidfd_open and pidfd_send_signal without C linkage for C++; later versions
// add it, and a second extern "C" around theirs changes nothing.
extern "C" {
#include <sys/pidfd.h>
}

namespace orvo::sys {
namespace {

// What the child needs, computed before fork: after fork a multi-threaded parent's child may only
// make async-signal-safe calls, so it must not allocate or build anything.
struct ChildPlan {
  const char* path;
  char* const* argv;
  int stdin_fd;
  int stdout_fd;  // SpawnOptions::kInherit keeps ours
  int stderr_fd;  // likewise
  int report_fd;  // write end of the pipe that carries errno when the child fails
  pid_t parent_pid;
  int first_free_rt_signal;  // SIGRTMIN, which is a call into glibc: read before fork
};

// The exit code of a child that could not run the program. Nobody reads it when the parent is
// gone; otherwise the parent has the errno from the report pipe and reaps the child silently.
constexpr int kExitNotRun = 127;

// A copy of `fd` numbered 3 or above, so that installing one descriptor as 0 or 1 cannot overwrite
// another that is still to be installed (possible when this process was started with standard
// descriptors closed). The copy is close-on-exec, and a later dup2 onto 0..2 gives a clean copy.
int above_standard(int fd) noexcept {
  return fd <= STDERR_FILENO ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd;
}

[[noreturn]] void report_and_exit(int report_fd, int err) noexcept {
  // One int is far below PIPE_BUF, so the write is all or nothing; a failure leaves nothing to do.
  [[maybe_unused]] const ssize_t written =
      retry_eintr([&] { return ::write(report_fd, &err, sizeof err); });
  ::_exit(kExitNotRun);
}

// above_standard for a descriptor the child is to get; kInherit stays as it is.
int above_standard_unless_inherited(int fd, int report_fd) noexcept {
  if (fd == SpawnOptions::kInherit) return fd;
  const int above = above_standard(fd);
  if (above == -1) report_and_exit(report_fd, errno);
  return above;
}

// Installs `fd` as the child's `target` unless the child keeps ours (kInherit).
void install(int fd, int target, int report_fd) noexcept {
  if (fd != SpawnOptions::kInherit && retry_eintr([&] { return ::dup2(fd, target); }) == -1) {
    report_and_exit(report_fd, errno);
  }
}

// Every signal back at its default action: 0, or the errno of the first change refused. Handlers
// would be reset by execve anyway, but ignored signals stay ignored across it. SIGKILL and SIGSTOP
// cannot change, and glibc keeps the real-time signals below SIGRTMIN for itself and refuses them,
// so those are left out; any other refusal is a real failure.
//
// SIGTTOU is the exception and stays ignored: the child's group is a background one, and a
// background group that writes to a terminal set to `tostop` would otherwise be stopped.
int reset_signal_dispositions(int first_free_rt_signal) noexcept {
  struct sigaction action{};
  ::sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    if (signal >= __SIGRTMIN && signal < first_free_rt_signal) continue;
    action.sa_handler = signal == SIGTTOU ? SIG_IGN : SIG_DFL;
    if (::sigaction(signal, &action, nullptr) == -1) return errno;
  }
  return 0;
}

// Runs in the child between fork and execve: only async-signal-safe calls.
[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
  // Numbered above the standard descriptors by the parent, so that every failure from here on can
  // be reported: a child that ended without a report would pass for one that runs the program.
  const int report_fd = plan.report_fd;
  // Ask for SIGKILL when the parent dies, then check it has not died already: if it went before
  // prctl, the request came too late and we have been handed to another process.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == -1) report_and_exit(report_fd, errno);
  if (::getppid() != plan.parent_pid) ::_exit(kExitNotRun);
  // A process group of its own, so that whatever it starts can be ended with it, and a terminal's
  // Ctrl-C reaches it only through us.
  if (::setpgid(0, 0) == -1) report_and_exit(report_fd, errno);

  // Every signal is still blocked (spawn blocked them before fork), so no inherited handler can
  // run while the dispositions change; only then is the mask cleared.
  if (const int err = reset_signal_dispositions(plan.first_free_rt_signal); err != 0) {
    report_and_exit(report_fd, err);
  }
  sigset_t empty_mask;
  ::sigemptyset(&empty_mask);
  if (::sigprocmask(SIG_SETMASK, &empty_mask, nullptr) == -1) report_and_exit(report_fd, errno);

  const int stdin_fd = above_standard(plan.stdin_fd);
  if (stdin_fd == -1) report_and_exit(report_fd, errno);
  const int stdout_fd = above_standard_unless_inherited(plan.stdout_fd, report_fd);
  const int stderr_fd = above_standard_unless_inherited(plan.stderr_fd, report_fd);
  // dup2 clears close-on-exec on the new descriptor: these survive execve, while every copy made
  // above (and everything else this layer opened) is closed by it.
  install(stdin_fd, STDIN_FILENO, report_fd);
  install(stdout_fd, STDOUT_FILENO, report_fd);
  install(stderr_fd, STDERR_FILENO, report_fd);

  ::execve(plan.path, plan.argv, environ);
  report_and_exit(report_fd, errno);
}

std::vector<char*> c_argv(std::span<const std::string> argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  // execve's prototype predates const; it does not write through these pointers.
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// SIGKILL and reap for a child that no Child owns yet; its pid is still ours until the reap.
void kill_and_reap_pid(pid_t pid) noexcept {
  ::kill(pid, SIGKILL);
  [[maybe_unused]] const pid_t reaped = retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
}

// fork with every signal blocked in the calling thread for the duration, so that the child cannot
// run one of the parent's handlers before it has reset them. Fails with "pthread_sigmask: <reason>"
// or "fork: <reason>"; no child is left behind then.
Expected<pid_t> fork_with_signals_blocked(const ChildPlan& plan) {
  sigset_t all_signals;
  sigset_t previous_mask;
  ::sigfillset(&all_signals);
  // pthread_sigmask returns its error number instead of setting errno.
  if (const int err = ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask); err != 0) {
    return std::unexpected(syscall_error("pthread_sigmask", err));
  }
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int fork_errno = errno;
  if (const int err = ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr); err != 0) {
    // The caller's mask could not be put back: report that, and leave no child behind.
    if (pid != -1) kill_and_reap_pid(pid);
    return std::unexpected(syscall_error("pthread_sigmask", err));
  }
  if (pid == -1) return std::unexpected(syscall_error("fork", fork_errno));
  return pid;
}

// The errno the child reported before exiting, or 0 when the report pipe closed empty, meaning
// execve succeeded and closed the child's end.
Expected<int> read_child_errno(const Fd& report) {
  int child_errno = 0;
  std::span<char> rest(reinterpret_cast<char*>(&child_errno), sizeof child_errno);
  while (!rest.empty()) {
    auto count = read_some(report, rest);
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count == 0) return rest.size() == sizeof child_errno ? 0 : EIO;
    rest = rest.subspan(*count);
  }
  return child_errno;
}

ExitStatus to_exit_status(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return ExitStatus::exited(info.si_status);
    case CLD_DUMPED:
      return ExitStatus::killed_by(info.si_status, true);
    default:  // CLD_KILLED: WEXITED reports nothing else
      return ExitStatus::killed_by(info.si_status, false);
  }
}

// Waits for the process behind `pidfd` to end and reaps it.
Expected<ExitStatus> wait_pidfd(const Fd& pidfd) {
  siginfo_t info{};
  const int waited = retry_eintr(
      [&] { return ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED); });
  if (waited == -1) return std::unexpected(syscall_error("wait", errno));
  return to_exit_status(info);
}

// Whether a failure of a pidfd call says that this kernel lacks it: ENOSYS for a missing system
// call; EINVAL from waitid on Linux 5.3, which has pidfd_open but does not know P_PIDFD yet.
bool kernel_lacks_pidfd(int err) { return err == ENOSYS || err == EINVAL; }

// A pidfd for our unreaped child `pid` that this kernel can signal and wait on, or an empty Fd
// when it has none. Fails with "pidfd_open: <reason>" or "waitid: <reason>".
Expected<Fd> open_pidfd(pid_t pid) {
  Fd pidfd(::pidfd_open(pid, 0));
  if (!pidfd.valid()) {
    if (errno == ENOSYS) return Fd();
    return std::unexpected(syscall_error("pidfd_open", errno));
  }
  // A wait that returns at once and leaves the child as it is, to learn whether waitid takes it.
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) == -1) {
    if (kernel_lacks_pidfd(errno)) return Fd();
    return std::unexpected(syscall_error("waitid", errno));
  }
  return pidfd;
}

// A child that has been forked and can be signalled through `pidfd` (empty: by pid), and the
// reading end of the pipe on which it reports a failure to run the program.
struct Launched {
  pid_t pid;
  Fd pidfd;
  Fd report;
};

Expected<Launched> launch(const std::string& path, std::span<const std::string> argv,
                          const SpawnOptions& options) {
  Fd null_input;
  if (options.stdin_fd == SpawnOptions::kNullInput) {
    auto opened = open_fd("/dev/null", O_RDONLY);
    if (!opened) return std::unexpected(std::move(opened.error()));
    null_input = std::move(*opened);
  }
  auto report = make_pipe();
  if (!report) return std::unexpected(std::move(report.error()));
  if (report->write.get() <= STDERR_FILENO) {
    Fd above(::fcntl(report->write.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!above.valid()) return std::unexpected(syscall_error("fcntl", errno));
    report->write = std::move(above);
  }
  const std::vector<char*> argv_pointers = c_argv(argv);
  const ChildPlan plan{.path = path.c_str(),
                       .argv = argv_pointers.data(),
                       .stdin_fd = null_input.valid() ? null_input.get() : options.stdin_fd,
                       .stdout_fd = options.stdout_fd,
                       .stderr_fd = options.stderr_fd,
                       .report_fd = report->write.get(),
                       .parent_pid = ::getpid(),
                       .first_free_rt_signal = SIGRTMIN};

  const Expected<pid_t> forked = fork_with_signals_blocked(plan);
  if (!forked) return std::unexpected(forked.error());
  const pid_t pid = *forked;
  // Our copy of the write end must go, or reading the report would wait for ever after a good
  // exec.
  report->write.reset();

  // Until the child is reaped its pid cannot be reused, so here the pid still names our child.
  Expected<Fd> pidfd = open_pidfd(pid);
  if (!pidfd) {
    kill_and_reap_pid(pid);
    return std::unexpected(std::move(pidfd.error()));
  }
  return Launched{.pid = pid, .pidfd = std::move(*pidfd), .report = std::move(report->read)};
}

// How many looks reap_group() takes at a group that still has members after SIGKILL, 1 ms apart:
// processes killed die within that, unless the kernel holds them in an uninterruptible wait.
constexpr int kMaxGroupReaps = 2000;

}  // namespace

Child::Child(pid_t pid, Fd pidfd) noexcept : pid_(pid), pidfd_(std::move(pidfd)) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)),
      reaped_(std::exchange(other.reaped_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::exchange(other.status_, std::nullopt);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() noexcept {
  if (pid_ <= 0) return;
  end_group();
}

void Child::end_group() noexcept {
  if (pid_ <= 0) return;
  // While the child is unreaped its pid, which names the group, cannot be handed to another
  // process; so the group is killed before the reap, never after.
  const bool killed = !status_ && kill_group(SIGKILL).has_value();
  [[maybe_unused]] auto status = wait();
  reap_group(killed);
}

void Child::reap_group(bool killed) const noexcept {
  // Every process of the group that is our child (the tool being their subreaper, that is every
  // one whose parent has gone) is reaped; ECHILD says none is left. Processes still alive here
  // were not sent SIGKILL, so only a bounded number of rounds is waited for.
  for (int round = 0; round < kMaxGroupReaps; ++round) {
    siginfo_t info{};
    if (::waitid(P_PGID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == -1) {
      if (errno == EINTR) continue;
      return;
    }
    if (info.si_pid == 0) {
      // Members still alive: not ours to wait for unless they were killed.
      if (!killed) return;
      // Wait briefly for those that are dying.
      pollfd none{.fd = -1, .events = 0, .revents = 0};
      (void)::poll(&none, 1, 1);
    }
  }
}

Expected<void> Child::kill_group(int signal) const {
  assert(pid_ > 0);
  // Once reaped, the pid could name another group.
  if (reaped_) return std::unexpected(syscall_error("kill", ESRCH));
  if (::kill(-pid_, signal) == -1) return std::unexpected(syscall_error("kill", errno));
  return {};
}

bool Child::has_ended() const {
  assert(pid_ > 0);
  if (reaped_) return true;
  if (pidfd_.valid()) {
    // A pidfd becomes readable when its process ends.
    pollfd entry{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    return retry_eintr([&] { return ::poll(&entry, 1, 0); }) > 0;
  }
  // Unreaped, so the pid is still our child's. WNOWAIT leaves it for wait() to reap; si_pid stays
  // 0 while it runs. A failure (ECHILD: the kernel reaped it) means there is no child to wait for
  // any more.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == -1) {
    return true;
  }
  return info.si_pid != 0;
}

Expected<void> Child::kill(int signal) const {
  assert(pid_ > 0);
  if (pidfd_.valid()) {
    if (::pidfd_send_signal(pidfd_.get(), signal, nullptr, 0) == -1) {
      return std::unexpected(syscall_error("kill", errno));
    }
    return {};
  }
  // Until the reap, which only wait() does, the pid can only be our child's.
  if (reaped_) return std::unexpected(syscall_error("kill", ESRCH));
  if (::kill(pid_, signal) == -1) return std::unexpected(syscall_error("kill", errno));
  return {};
}

Expected<ExitStatus> Child::wait_by_pid() {
  siginfo_t info{};
  const int waited =
      retry_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED); });
  if (waited == -1) {
    const int err = errno;
    // ECHILD: the kernel reaped it itself (SIGCHLD ignored); its pid is no longer ours to use.
    if (err == ECHILD) reaped_ = true;
    return std::unexpected(syscall_error("wait", err));
  }
  return to_exit_status(info);
}

Expected<ExitStatus> Child::wait() {
  assert(pid_ > 0);
  if (!status_) {
    auto status = pidfd_.valid() ? wait_pidfd(pidfd_) : wait_by_pid();
    if (!status) return std::unexpected(std::move(status.error()));
    status_ = *status;
    reaped_ = true;
  }
  return *status_;
}

Expected<void> become_subreaper() {
  // Where the option is unknown (qemu's user mode refuses it with EINVAL), descendants that leave
  // iperf3's group go to init as before; the group itself is still killed as a whole.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) == -1 && errno != EINVAL) {
    return std::unexpected(syscall_error("prctl", errno));
  }
  return {};
}

Expected<Child> spawn(const std::string& path, std::span<const std::string> argv,
                      const SpawnOptions& options) {
  assert(!argv.empty());
  const auto failed = [&](Error reason) {
    return std::unexpected(Error::wrap("fork/exec " + path, std::move(reason)));
  };
  auto launched = launch(path, argv, options);
  if (!launched) return failed(std::move(launched.error()));
  // Owned from here: every way out below kills and reaps a child that is not returned.
  Child child(launched->pid, std::move(launched->pidfd));

  auto child_errno = read_child_errno(launched->report);
  if (!child_errno) return failed(std::move(child_errno.error()));
  if (*child_errno != 0) {
    [[maybe_unused]] auto status = child.wait();
    return failed(errno_error(*child_errno));
  }
  return child;
}

}  // namespace orvo::sys
