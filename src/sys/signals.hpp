// Process-wide signal handling: signals are taken by a thread that waits for them, never by a
// handler, so that no work happens in a signal handler.
#pragma once

#include <initializer_list>

namespace orvo::sys {

// Blocks `signals` in the calling thread; threads started afterwards inherit the mask. Call before
// starting any thread, so that no thread takes the signals by their default action.
void block_signals(std::initializer_list<int> signals);

// Waits for one of `signals`, which must be blocked in every thread, and returns it.
[[nodiscard]] int wait_for_signal(std::initializer_list<int> signals);

// Writes to a closed pipe or socket then fail with an error instead of ending the process.
void ignore_sigpipe();

}  // namespace orvo::sys
