// Writes on a loop of their own that reads the signal descriptor alongside.
#include "sys/served_write.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "sys/event_loop.hpp"
#include "sys/fd.hpp"
#include "sys/output_queue.hpp"
#include "sys/signals.hpp"
#include "sys/syscall.hpp"

namespace orvo::sys {
namespace {

// How often a FIFO without a reader is opened again.
constexpr auto kReaderLookStep = std::chrono::milliseconds(20);

// Watches `signal_fd` on `loop`: the first signal taken goes to `end` and stops the loop. Watched
// before anything else, so that in a round where both are ready the signal comes first.
void serve_signals(EventLoop& loop, int signal_fd, ServedWrite& end) {
  if (signal_fd < 0) return;
  (void)loop.watch(signal_fd, POLLIN, [&loop, signal_fd, &end](short) {
    const int taken = read_signal(signal_fd).value_or(0);
    if (taken == 0) return;
    end.signal = taken;
    loop.stop();
  });
}

bool is_fifo(const std::string& path) {
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

// Opens `path` for writing without waiting inside open(): O_NONBLOCK, with which a FIFO that no
// process reads says ENXIO instead of blocking; it is opened again on a timer until one does.
// Gives an empty Fd when a signal came first.
Expected<Fd> open_serving_signals(const std::string& path, const std::string& context,
                                  int signal_fd, ServedWrite& end) {
  constexpr mode_t kReadableByAll = 0644;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  EventLoop loop;
  serve_signals(loop, signal_fd, end);
  Fd file;
  std::optional<Error> failure;
  std::function<void()> try_open = [&] {
    if (end.interrupted()) return;
    const int fd = retry_eintr([&] { return ::open(path.c_str(), kFlags, kReadableByAll); });
    if (fd >= 0) {
      file.reset(fd);
      loop.stop();
    } else if (errno == ENXIO && is_fifo(path)) {
      (void)loop.add_timer(EventLoop::Clock::now() + kReaderLookStep, try_open);
    } else {
      failure = Error::wrap(context, syscall_error("open", errno));
      loop.stop();
    }
  };
  // A signal already pending comes before the file is created or truncated.
  if (signal_fd >= 0) end.signal = read_signal(signal_fd).value_or(0);
  if (end.interrupted()) return Fd();
  try_open();
  if (!file.valid() && !failure) {
    if (Expected<void> ran = loop.run(); !ran) {
      return std::unexpected(Error::wrap(context, std::move(ran.error())));
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  return file;
}

}  // namespace

Expected<ServedWrite> write_serving_signals(int fd, std::string_view text,
                                            const std::string& context, int signal_fd) {
  OutputQueue queue(fd);
  queue.push(std::string(text), context);
  ServedWrite end;
  if (queue.empty()) return end;
  EventLoop loop;
  serve_signals(loop, signal_fd, end);
  std::optional<Error> failure;
  (void)loop.watch(fd, POLLOUT, [&](short) {
    if (end.interrupted()) return;
    if (Expected<void> written = queue.write_ready(); !written) {
      failure = std::move(written.error());
      loop.stop();
    } else if (queue.empty()) {
      loop.stop();
    }
  });
  if (Expected<void> ran = loop.run(); !ran) {
    return std::unexpected(Error::wrap(context, std::move(ran.error())));
  }
  if (failure) return std::unexpected(std::move(*failure));
  return end;
}

Expected<ServedWrite> write_file_serving_signals(const std::string& path, std::string_view text,
                                                 const std::string& context, int signal_fd) {
  ServedWrite end;
  Expected<Fd> file = open_serving_signals(path, context, signal_fd, end);
  if (!file) return std::unexpected(std::move(file.error()));
  if (end.interrupted()) return end;
  Expected<ServedWrite> written = write_serving_signals(file->get(), text, context, signal_fd);
  if (!written || written->interrupted()) return written;
  if (::close(file->release()) == -1) {
    return std::unexpected(Error::wrap(context, syscall_error("close", errno)));
  }
  return end;
}

}  // namespace orvo::sys
