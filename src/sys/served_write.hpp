// Writing a text to a descriptor or a file while signals are served: a reader that takes nothing
// (a full pipe, a terminal nobody reads, a FIFO nobody opens) never keeps a signal from ending the
// wait.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvo::sys {

// How a write that served signals ended.
struct ServedWrite {
  // The signal taken from the signal descriptor before the text was written whole (what was
  // written by then stays written); 0 when it was.
  int signal = 0;

  [[nodiscard]] bool interrupted() const noexcept { return signal != 0; }
};

// Writes `text` to `fd` as the descriptor takes it (as an OutputQueue does: `fd` keeps its
// flags), waiting on an event loop that also reads `signal_fd`, a descriptor of open_signal_fd()
// (-1: none). The first signal taken ends the wait; one already pending is taken before anything
// is written. Fails with "<context>: write: <reason>" ("broken pipe", "no space left on device")
// or "<context>: poll: <reason>"; part of the text may have been written by then.
[[nodiscard]] Expected<ServedWrite> write_serving_signals(int fd, std::string_view text,
                                                          const std::string& context,
                                                          int signal_fd);

// Writes `text` to the file at `path` as write_serving_signals() writes to a descriptor: opened
// for writing (a regular file created with mode 0644 or truncated), written and closed. A FIFO
// that no process reads yet is waited for, looked at again every few milliseconds, for as long as
// no signal comes. Fails with "<context>: open: <reason>", "<context>: write: <reason>" or
// "<context>: close: <reason>" (a full disk may show only there, as on NFS).
[[nodiscard]] Expected<ServedWrite> write_file_serving_signals(const std::string& path,
                                                               std::string_view text,
                                                               const std::string& context,
                                                               int signal_fd);

}  // namespace orvo::sys
