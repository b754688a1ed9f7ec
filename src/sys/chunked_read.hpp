// Reading a descriptor to its end, each piece handed on the moment it arrives.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "sys/fd.hpp"

namespace orvo::sys {

// Reads `fd` until end of file, handing every piece read (at most 256 KiB, at least one byte) to
// `consume` before reading on. Fails like read_some; the pieces before the failure were handed on.
// The buffer lives on the heap, so any thread may call this whatever its stack size.
[[nodiscard]] Expected<void> read_chunks(const Fd& fd,
                                         const std::function<void(std::string_view)>& consume);

}  // namespace orvo::sys
