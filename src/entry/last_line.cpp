// Writing to standard error on a loop that serves signals.
#include "entry/last_line.hpp"

#include <unistd.h>

#include <string>

#include "sys/served_write.hpp"

namespace orvo::entry {

int print_serving_signals(std::string_view text, int signal_fd) {
  const Expected<sys::ServedWrite> written =
      sys::write_serving_signals(STDERR_FILENO, text, "write", signal_fd);
  return written ? written->signal : 0;
}

}  // namespace orvo::entry
