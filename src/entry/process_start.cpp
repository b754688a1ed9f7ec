// The set-up every program of the project does before anything else.
#include "entry/process_start.hpp"

#include <unistd.h>

#include "base/error.hpp"
#include "entry/process_exit.hpp"
#include "sys/fd.hpp"
#include "sys/signals.hpp"
#include "sys/standard_fds.hpp"

namespace orvo::entry {

void start_process() {
  // Before anything is opened: iperf3 must start with 0, 1 and 2 taken, and so must we.
  if (Expected<void> occupied = sys::occupy_standard_descriptors(); !occupied) {
    (void)sys::write_all(STDERR_FILENO, "Error: " + occupied.error().message() + "\n");
    exit_failure();
  }
  // A reader that goes away must not end the process by SIGPIPE; writes simply fail.
  if (Expected<void> ignored = sys::ignore_sigpipe(); !ignored) {
    (void)sys::write_all(STDERR_FILENO,
                         "Error: failed to ignore SIGPIPE: " + ignored.error().message() + "\n");
    exit_failure();
  }
}

}  // namespace orvo::entry
