// Process-wide signal handling: signals are blocked and read from a signalfd by the event loop,
// never taken by a handler, so that no work happens in a signal handler.
#pragma once

#include <initializer_list>

#include "base/error.hpp"
#include "sys/fd.hpp"

namespace orvo::sys {

// Blocks `signals` in the calling thread; threads started afterwards inherit the mask. Call before
// starting any thread, so that no thread takes the signals by their default action. Fails with
// "pthread_sigmask: <reason>".
[[nodiscard]] Expected<void> block_signals(std::initializer_list<int> signals);

// Writes to a closed pipe or socket then fail with an error instead of ending the process. Fails
// with "sigaction: <reason>".
[[nodiscard]] Expected<void> ignore_sigpipe();

// A close-on-exec, non-blocking signalfd that becomes readable when one of `signals` is pending;
// they must be blocked in every thread. Fails with "signalfd: <reason>".
[[nodiscard]] Expected<Fd> open_signal_fd(std::initializer_list<int> signals);

// Takes one pending signal from a descriptor of open_signal_fd() and returns its number, or 0 when
// none is pending. Fails with "read: <reason>".
[[nodiscard]] Expected<int> read_signal(int signal_fd);
[[nodiscard]] inline Expected<int> read_signal(const Fd& signal_fd) {
  return read_signal(signal_fd.get());
}

// Takes the pending signals of a descriptor of open_signal_fd(), whichever they are.
void drain_signals(const Fd& signal_fd) noexcept;

// Whether `signal` is ignored (SIG_IGN) in this process, as whoever started it may have left it.
[[nodiscard]] bool is_ignored(int signal) noexcept;

// Sets `signal` back to its default action; with the signal unblocked in the calling thread and
// sent again, the process then ends as that signal ends it. Used to end as a signal would have,
// once whatever must not outlive us has been ended. Returns only if the signal does not end it.
void raise_with_default_action(int signal) noexcept;

// Puts `signal` at its default action. Fails with "sigaction: <reason>".
[[nodiscard]] Expected<void> default_action(int signal);

}  // namespace orvo::sys
