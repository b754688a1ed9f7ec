// Unbuffered output straight to file descriptors, so nothing waits in a buffer at exit.
#include "cli/streams.hpp"

#include <unistd.h>

#include "sys/syscall.hpp"

namespace orvo::cli {

void write_fd(int fd, std::string_view bytes) noexcept {
  // A failed write has nowhere left to be reported: the sinks are where reports go. So the loop is
  // plain system calls, which allocate nothing to describe a failure and so cannot throw.
  while (!bytes.empty()) {
    const ssize_t count = sys::retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (count <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
}

void write_stdout(std::string_view bytes) noexcept { write_fd(STDOUT_FILENO, bytes); }

void write_stderr(std::string_view bytes) noexcept { write_fd(STDERR_FILENO, bytes); }

}  // namespace orvo::cli
