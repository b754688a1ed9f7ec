// Words for the ways a process ends.
#include "sys/exit_status.hpp"

#include "sys/syscall.hpp"

namespace orvo::sys {

std::string to_string(const ExitStatus& status) {
  if (!status.was_signaled()) return "exit status " + std::to_string(status.exit_code());
  std::string text = "signal: " + signal_name(status.signal());
  if (status.core_dumped()) text += " (core dumped)";
  return text;
}

}  // namespace orvo::sys
