// Process-wide signal handling: signals are taken by a thread that reads them from a signalfd,
// never by a handler, so that no work happens in a signal handler.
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

// A close-on-exec signalfd that becomes readable when one of `signals` is pending; they must be
// blocked in every thread. Fails with "signalfd: <reason>".
[[nodiscard]] Expected<Fd> open_signal_fd(std::initializer_list<int> signals);

// Takes one pending signal from a descriptor of open_signal_fd(), waiting while none is, and
// returns its number. Fails with "read: <reason>".
[[nodiscard]] Expected<int> read_signal(const Fd& signal_fd);

}  // namespace orvo::sys
