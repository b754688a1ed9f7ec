// The read loop shared by everything that consumes a child's output as it arrives.
#include "sys/chunked_read.hpp"

#include <cstddef>
#include <memory>

namespace orvo::sys {
namespace {

// Reads this size keep the consumer's work per byte low without holding much memory.
constexpr std::size_t kChunkBytes = 256 * 1024;

}  // namespace

Expected<void> read_chunks(const Fd& fd, const std::function<void(std::string_view)>& consume) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kChunkBytes);
  for (;;) {
    const Expected<std::size_t> got = read_some(fd, std::span(buffer.get(), kChunkBytes));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    consume(std::string_view(buffer.get(), *got));
  }
}

}  // namespace orvo::sys
