// Ending the process on failure.
#include "cmd/process_exit.hpp"

#include <cstdlib>

namespace orvo::cmd {

void exit_failure() { std::_Exit(EXIT_FAILURE); }

}  // namespace orvo::cmd
