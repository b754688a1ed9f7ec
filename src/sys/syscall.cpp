// The system's descriptions of errno values and signals, in the lower-case form messages use.
#include "sys/syscall.hpp"

#include <string.h>

#include <string>

namespace orvo::sys {
namespace {

// glibc words its descriptions as sentences ("No such file or directory"); inside a message
// they follow a colon, so only the first letter changes. ASCII only: the tables are English.
std::string lower_first_letter(const char* description) {
  std::string text(description);
  if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z') {
    text.front() = static_cast<char>(text.front() - 'A' + 'a');
  }
  return text;
}

}  // namespace

Error errno_error(int err) {
  // strerrordesc_np reads a constant table, so unlike strerror it is safe from any thread, and it
  // is never translated: messages stay the same whatever the user's locale.
  const char* description = ::strerrordesc_np(err);
  if (description == nullptr) return Error("errno " + std::to_string(err));
  return Error(lower_first_letter(description));
}

std::string signal_name(int signal) {
  // sigdescr_np, like strerrordesc_np, is a constant untranslated table; it has no entry for the
  // real-time signals.
  const char* description = ::sigdescr_np(signal);
  if (description == nullptr) return "signal " + std::to_string(signal);
  return lower_first_letter(description);
}

Error syscall_error(std::string_view what, int err) { return Error::wrap(what, errno_error(err)); }

}  // namespace orvo::sys
