// The root command orvo-benchmark and Execute, which runs the command tree over the process's arguments.
#pragma once

namespace orvo::cmd {

// Runs the command line of this process (argv[1..argc-1]). Returns when the run ended normally;
// on a command-line error it writes the error's text and a line break to standard error and ends
// the process with status 1. Actions end the process themselves on failure.
void Execute(int argc, char** argv);

}  // namespace orvo::cmd
