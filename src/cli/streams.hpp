// Where the command-line layer writes: one sink for help, one for diagnostics, both unbuffered.
#pragma once

#include <functional>
#include <string_view>

namespace orvo::cli {

// Receives one whole print. A sink must pass the bytes on before it returns: the process may
// end right after any print.
using Sink = std::function<void(std::string_view bytes)>;

// Writes all of `bytes` to `fd`, retrying interrupted writes. A failed write is dropped: there is
// nowhere left to report it.
void write_fd(int fd, std::string_view bytes) noexcept;

void write_stdout(std::string_view bytes) noexcept;
void write_stderr(std::string_view bytes) noexcept;

// The two streams of a command tree. Help goes to `out`; error lines, the usage text after an
// error and the commands' own prints go to `err`. Tests replace them with capturing sinks.
struct Streams {
  Sink out = write_stdout;
  Sink err = write_stderr;
};

}  // namespace orvo::cli
