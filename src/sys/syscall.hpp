// The system's own wording for errors and signals, checked system calls, and the EINTR retry.
#pragma once

#include <cerrno>
#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace orvo::sys {

// The system's reason for `err` as tools print it, lower case: "no such file or directory",
// "permission denied", "exec format error". An unknown number reads "errno <n>". Thread-safe.
[[nodiscard]] Error errno_error(int err);

// The system's name for `signal` in lower case: "killed", "terminated", "segmentation fault".
// A number without a name reads "signal <n>". Thread-safe.
[[nodiscard]] std::string signal_name(int signal);

// "<what>: <reason for err>", keeping the bare reason as the cause: "pipe2: too many open files".
[[nodiscard]] Error syscall_error(std::string_view what, int err);

// Calls `call` again for as long as it fails with EINTR, and returns its last result. `call`
// follows the system-call convention: -1 and errno on failure. Never wrap close() in this: Linux
// releases the descriptor even when close() reports EINTR, so a retry could close a reused number.
template <class Call>
[[nodiscard]] auto retry_eintr(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// The result of a system call that returned `result`, or syscall_error(what, errno) when it
// returned -1. Call it directly on the call, so that nothing runs between it and reading errno:
// `checked("pipe2", ::pipe2(fds, O_CLOEXEC))`.
template <std::signed_integral Result>
[[nodiscard]] Expected<Result> checked(std::string_view what, Result result) {
  if (result == -1) return std::unexpected(syscall_error(what, errno));
  return result;
}

}  // namespace orvo::sys
