// The last lines an action writes to standard error, once its run is over, while signals are
// served.
#pragma once

#include <string_view>

namespace orvo::entry {

// Writes `text` to standard error as it takes it while the signals of `signal_fd` (a descriptor
// of sys::open_signal_fd(), -1: none) are served: a standard error that takes nothing (a full
// pipe, a terminal nobody reads) cannot keep a signal from ending the action. Returns the signal
// that ended the wait, or 0 once `text` is written. A failed write is dropped, as the command
// layer's prints drop one: there is nowhere left to report it.
[[nodiscard]] int print_serving_signals(std::string_view text, int signal_fd);

}  // namespace orvo::entry
