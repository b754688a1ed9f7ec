// The copying thread of a Relay.
#include "sys/relay.hpp"

#include <string_view>
#include <utility>

#include "sys/chunked_read.hpp"
#include "sys/thread.hpp"

namespace orvo::sys {
namespace {

void copy_to_end(const Fd& from, int to_fd) {
  bool writing = true;
  // A failed read ends the copying as the pipe's end does; nothing is left to tell it to.
  [[maybe_unused]] const Expected<void> read = read_chunks(from, [&](std::string_view bytes) {
    if (writing) writing = write_all(to_fd, bytes).has_value();
  });
}

}  // namespace

Expected<void> Relay::start(int to_fd) {
  if (!from_.valid()) return {};
  Expected<std::jthread> thread =
      start_thread([from = std::move(from_), to_fd] { copy_to_end(from, to_fd); });
  if (!thread) return std::unexpected(std::move(thread.error()));
  thread_ = std::move(*thread);
  return {};
}

void Relay::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace orvo::sys
