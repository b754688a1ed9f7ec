// Ending the process.
#include "entry/process_exit.hpp"

#include <cstdlib>

#include "sys/signals.hpp"

namespace orvo::entry {

void exit_failure() { std::_Exit(EXIT_FAILURE); }

void end_process(const ActionEnd& end) {
  if (end.signal != 0) sys::raise_with_default_action(end.signal);
  // Reached only if the raise returned: a signal then exits with 128 plus its number, so 15 gives
  // 143.
  std::_Exit(end.signal != 0 ? 128 + end.signal : end.status);
}

}  // namespace orvo::entry
