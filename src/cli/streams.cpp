// Unbuffered output straight to file descriptors, so nothing waits in a buffer at exit.
#include "cli/streams.hpp"

#include <unistd.h>

#include <new>

#include "sys/fd.hpp"

namespace orvo::cli {

void write_fd(int fd, std::string_view bytes) noexcept {
  // A failed write has nowhere left to be reported: the sinks are where reports go. Describing the
  // failure allocates, and running out of memory then is one more failure with nowhere to go.
  try {
    (void)sys::write_all(fd, bytes);
  } catch (const std::bad_alloc&) {
  }
}

void write_stdout(std::string_view bytes) noexcept { write_fd(STDOUT_FILENO, bytes); }

void write_stderr(std::string_view bytes) noexcept { write_fd(STDERR_FILENO, bytes); }

}  // namespace orvo::cli
