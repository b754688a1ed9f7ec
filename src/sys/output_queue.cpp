// Writing without waiting on a descriptor whose flags are not ours to change.
#include "sys/output_queue.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "sys/syscall.hpp"

namespace orvo::sys {

void OutputQueue::push(std::string text, std::string context) {
  if (text.empty()) return;
  pieces_.push_back(Piece{.text = std::move(text), .context = std::move(context)});
}

Expected<void> OutputQueue::write_ready() {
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
      count = retry_eintr([&] { return ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL); });
      if (count == -1 && errno == ENOTSOCK) socket_ = false;
    }
    if (!socket_) count = retry_eintr([&] { return ::write(fd_, data, size); });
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
