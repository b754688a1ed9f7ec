// Starting a thread without an exception: a thread the system cannot give is an Error value.
#pragma once

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "sys/syscall.hpp"

namespace orvo::sys {

// std::jthread(function, args...), or "failed to start a thread: <reason>" when the system has
// no thread to give ("resource temporarily unavailable") or no memory for its state.
template <class Function, class... Args>
[[nodiscard]] Expected<std::jthread> start_thread(Function&& function, Args&&... args) {
  try {
    return std::jthread(std::forward<Function>(function), std::forward<Args>(args)...);
  } catch (const std::system_error& error) {
    return std::unexpected(
        Error::wrap("failed to start a thread", errno_error(error.code().value())));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::wrap("failed to start a thread", errno_error(ENOMEM)));
  }
}

}  // namespace orvo::sys
