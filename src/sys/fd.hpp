// Owned file descriptors, pipes, and reads and writes that survive signals and partial transfers.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvo::sys {

// Sole owner of one file descriptor: closes it on destruction. Move-only; -1 means empty. Every
// descriptor this layer opens is close-on-exec, so no child inherits one by accident; a child
// gets a descriptor only through an explicit dup2 in spawn().
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

  // Gives up ownership without closing; the caller now owns the returned descriptor.
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the held descriptor (if any) and takes `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Both ends of a pipe, each close-on-exec.
struct Pipe {
  Fd read;
  Fd write;
};

// A new pipe. Fails with "pipe2: <reason>", e.g. "pipe2: too many open files".
[[nodiscard]] Expected<Pipe> make_pipe();

// open(2) with O_CLOEXEC added to `flags`. Fails with "open <path>: <reason>".
[[nodiscard]] Expected<Fd> open_fd(const std::string& path, int flags);

// Reads what is available, up to buffer.size() bytes, waiting while nothing is; 0 means end of
// file (or an empty buffer). Fails with "read: <reason>". Signals that interrupt it are retried.
[[nodiscard]] Expected<std::size_t> read_some(int fd, std::span<char> buffer);
[[nodiscard]] inline Expected<std::size_t> read_some(const Fd& fd, std::span<char> buffer) {
  return read_some(fd.get(), buffer);
}

// Writes all of `data`, continuing after partial writes and interrupting signals, and waiting
// for a non-blocking descriptor that says EAGAIN to become writable. Fails with
// "write: <reason>" ("write: broken pipe" once the reader is gone and SIGPIPE is ignored); part
// of `data` may have been written by then.
[[nodiscard]] Expected<void> write_all(int fd, std::string_view data);
[[nodiscard]] inline Expected<void> write_all(const Fd& fd, std::string_view data) {
  return write_all(fd.get(), data);
}

}  // namespace orvo::sys
