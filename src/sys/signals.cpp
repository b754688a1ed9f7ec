// Signal masks and sigwait.
#include "sys/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace orvo::sys {
namespace {

sigset_t set_of(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  return set;
}

}  // namespace

void block_signals(std::initializer_list<int> signals) {
  const sigset_t set = set_of(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_signal(std::initializer_list<int> signals) {
  const sigset_t set = set_of(signals);
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace orvo::sys
