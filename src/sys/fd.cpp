// Descriptor ownership, the one read call and the write loop.
#include "sys/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>

#include "sys/syscall.hpp"

namespace orvo::sys {

void Fd::reset(int fd) noexcept {
  const int old = fd_;
  fd_ = fd;
  // Not retried on EINTR: Linux has released the number even then (see retry_eintr).
  if (old >= 0 && old != fd) ::close(old);
}

Expected<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  // pipe2 sets close-on-exec atomically; pipe() followed by fcntl would leave a window in which
  // another thread's fork could copy both ends into an unrelated child.
  auto made = checked("pipe2", ::pipe2(fds.data(), O_CLOEXEC));
  if (!made) return std::unexpected(std::move(made.error()));
  return Pipe{.read = Fd(fds[0]), .write = Fd(fds[1])};
}

Expected<Fd> open_fd(const std::string& path, int flags) {
  const int fd = retry_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC); });
  if (fd == -1) return std::unexpected(syscall_error("open " + path, errno));
  return Fd(fd);
}

Expected<std::size_t> read_some(int fd, std::span<char> buffer) {
  const ssize_t count = retry_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
  if (count == -1) return std::unexpected(syscall_error("read", errno));
  return static_cast<std::size_t>(count);
}

Expected<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t count = retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (count == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor left non-blocking by whoever shares it (its flags are not ours to change)
      // takes the rest once it is writable again.
      pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
      if (retry_eintr([&] { return ::poll(&entry, 1, -1); }) == -1) {
        return std::unexpected(syscall_error("poll", errno));
      }
      continue;
    }
    if (count == -1) return std::unexpected(syscall_error("write", errno));
    // A write that takes nothing would never finish the loop; no pipe, socket or file does that,
    // so treat it as the device's failure rather than spin.
    if (count == 0) return fail("write: no progress");
    data.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

}  // namespace orvo::sys
