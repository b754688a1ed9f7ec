// What a program does first, before its command line is read.
#pragma once

namespace orvo::entry {

// Takes descriptors 0, 1 and 2 (a closed one gets /dev/null) and ignores SIGPIPE, so that
// whatever the program starts begins with all three and a reader that goes away makes writes
// fail instead of ending the process. On a failure writes "Error: <reason>" and a line break to
// standard error and ends the process with status 1. Call it first thing, before anything is
// opened; only an execute() calls it.
void start_process();

}  // namespace orvo::entry
