// Signal masks, the SIGPIPE disposition and signalfd.
#include "sys/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "sys/syscall.hpp"

namespace orvo::sys {
namespace {

sigset_t set_of(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  return set;
}

}  // namespace

// Adds to the calling thread's mask rather than replacing it, so signals already blocked stay
// blocked; threads started afterwards inherit the result.
Expected<void> block_signals(std::initializer_list<int> signals) {
  const sigset_t set = set_of(signals);
  // pthread_sigmask returns the error number instead of setting errno.
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return std::unexpected(syscall_error("pthread_sigmask", err));
  }
  return {};
}

Expected<void> ignore_sigpipe() {
  struct sigaction action{};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGPIPE, &action, nullptr) == -1) {
    return std::unexpected(syscall_error("sigaction", errno));
  }
  return {};
}

bool is_ignored(int signal) noexcept {
  struct sigaction current{};
  if (::sigaction(signal, nullptr, &current) == -1) return false;
  // With SA_SIGINFO the handler is held as sa_sigaction, so sa_handler is compared only without
  // that flag; a failed query counts as not ignored.
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

Expected<void> default_action(int signal) {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (::sigaction(signal, &action, nullptr) == -1) {
    return std::unexpected(syscall_error("sigaction", errno));
  }
  return {};
}

void raise_with_default_action(int signal) noexcept {
  (void)default_action(signal);
  sigset_t set = set_of({signal});
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  (void)::raise(signal);
  // A pending one already did: it is delivered as the mask clears.
}

Expected<Fd> open_signal_fd(std::initializer_list<int> signals) {
  const sigset_t set = set_of(signals);
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd == -1) return std::unexpected(syscall_error("signalfd", errno));
  return Fd(fd);
}

void drain_signals(const Fd& signal_fd) noexcept {
  signalfd_siginfo info{};
  // Reads at most 64 records and stops at the first read that returns 0 or fails, which on a
  // non-blocking signalfd is EAGAIN once nothing is pending.
  for (int taken = 0; taken < 64; ++taken) {
    if (retry_eintr([&] { return ::read(signal_fd.get(), &info, sizeof info); }) <= 0) return;
  }
}

Expected<int> read_signal(int signal_fd) {
  signalfd_siginfo info{};
  const ssize_t count = retry_eintr([&] { return ::read(signal_fd, &info, sizeof info); });
  if (count == -1) {
    // A non-blocking signalfd with nothing pending says EAGAIN; it becomes 0, which no signal
    // number is.
    if (errno == EAGAIN) return 0;
    return std::unexpected(syscall_error("read", errno));
  }
  // Each read takes exactly one signalfd_siginfo record, that is one pending signal.
  return static_cast<int>(info.ssi_signo);
}

}  // namespace orvo::sys
