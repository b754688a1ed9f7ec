// Occupying closed standard descriptors.
#include "sys/standard_fds.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sys/syscall.hpp"

namespace orvo::sys {

Expected<void> occupy_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one: the lower ones are open by now.
    // Not close-on-exec: a child must find the descriptor taken as well.
    const int opened = retry_eintr([] { return ::open("/dev/null", O_RDONLY); });
    if (opened == -1) return std::unexpected(syscall_error("open /dev/null", errno));
    if (opened != fd) {
      // Only if another thread opened something meanwhile, which cannot happen this early.
      (void)::dup2(opened, fd);
      (void)::close(opened);
    }
  }
  return {};
}

}  // namespace orvo::sys
