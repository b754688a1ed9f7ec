// Unbuffered output straight to file descriptors, so nothing waits in a buffer at exit.
#include "cli/streams.hpp"

#include <unistd.h>

#include <cerrno>

namespace orvo::cli {

void write_fd(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void write_stdout(std::string_view bytes) noexcept { write_fd(STDOUT_FILENO, bytes); }

void write_stderr(std::string_view bytes) noexcept { write_fd(STDERR_FILENO, bytes); }

}  // namespace orvo::cli
