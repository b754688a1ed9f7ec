// How the commands end the process on failure.
#pragma once

namespace orvo::cmd {

// Ends the process with status 1 at once, without unwinding: an action never hands a failure back
// to the command line, and in the server other threads may still be running (and blocked).
[[noreturn]] void exit_failure();

}  // namespace orvo::cmd
