// Writing without waiting on a descriptor whose flags are not ours to change.
#include "sys/output_queue.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "sys/syscall.hpp"

namespace orvo::sys {
namespace {

// A pseudo-terminal's master side, /dev/ptmx (5, 2): opening it again would make a new terminal.
bool is_terminal_master(int fd) {
  struct stat status{};
  return ::fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && ::major(status.st_rdev) == 5 &&
         ::minor(status.st_rdev) == 2;
}

}  // namespace

void OutputQueue::push(std::string text, std::string context) {
  if (text.empty()) return;
  pieces_.push_back(Piece{.text = std::move(text), .context = std::move(context)});
}

int OutputQueue::write_fd() {
  if (!examined_) {
    examined_ = true;
    // A new open file of the same terminal has flags of its own; where that cannot be had (no
    // /proc, a terminal opened exclusively), the descriptor is written as it is.
    if (::isatty(fd_) == 1 && !is_terminal_master(fd_)) {
      socket_ = false;
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      terminal_.reset(retry_eintr(
          [&] { return ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    }
  }
  return terminal_.valid() ? terminal_.get() : fd_;
}

Expected<void> OutputQueue::write_ready() {
  const int fd = write_fd();
  while (!pieces_.empty()) {
    Piece& piece = pieces_.front();
    // Writable now? A blocking pipe or socket that is full would hold the write, and with it
    // everything else the caller waits for.
    pollfd entry{.fd = fd_, .events = POLLOUT, .revents = 0};
    const int ready = retry_eintr([&] { return ::poll(&entry, 1, 0); });
    if (ready == 0) return {};
    const std::size_t size = std::min<std::size_t>(piece.text.size() - piece.written, PIPE_BUF);
    const char* data = piece.text.data() + piece.written;
    ssize_t count = -1;
    if (socket_) {
      // A socket takes a non-blocking send without a change to the flags it shares.
      count = retry_eintr([&] { return ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL); });
      if (count == -1 && errno == ENOTSOCK) socket_ = false;
    }
    if (!socket_) count = retry_eintr([&] { return ::write(fd, data, size); });
    if (count == -1) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return std::unexpected(Error::wrap(piece.context, syscall_error("write", errno)));
    }
    if (count == 0) return std::unexpected(Error::wrap(piece.context, Error("write: no progress")));
    piece.written += static_cast<std::size_t>(count);
    if (piece.written == piece.text.size()) pieces_.pop_front();
  }
  return {};
}

}  // namespace orvo::sys
