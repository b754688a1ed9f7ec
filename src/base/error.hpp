// Error values that keep their cause, so a wrapped failure still carries what went wrong
// underneath.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvo {

// A failure as a value. Its text is what users see; when it wraps another error, the text reads
// "context: cause" and the cause stays reachable through cause().
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "context: <cause's text>", keeping `cause` inside the new error.
  [[nodiscard]] static Error wrap(std::string_view context, Error cause) {
    std::string message;
    message.reserve(context.size() + 2 + cause.message_.size());
    message.append(context).append(": ").append(cause.message_);
    Error wrapped(std::move(message));
    wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
    return wrapped;
  }

  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  // The wrapped error, or nullptr when this error wraps nothing.
  [[nodiscard]] const Error* cause() const noexcept { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Expected = std::expected<T, Error>;

// Shorthand for the failing side of an Expected.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace orvo
