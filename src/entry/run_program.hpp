// A program's run from its command line to its end: the one shape of both programs' execute().
#pragma once

#include <functional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "entry/process_exit.hpp"

namespace orvo::entry {

// What running a command tree over the words came to: a command-line error (already written to
// the error sink, whose text is written once more as the last line), or how its action ended.
struct TreeRun {
  Expected<void> run;
  ActionEnd end;
};

// Starts the process (start_process()), runs `run_tree` over argv[1..argc-1] and ends the process
// as the run says: on a command-line error its text and a line break on standard error, status 1;
// an action that failed as its ActionEnd says; otherwise it returns, for main() to end with 0. Out
// of memory anywhere in the run is "Error: out of memory", status 1: unwinding has ended whatever
// children the run started, and their groups, since nothing waits on another thread.
void run_program(int argc, char** argv,
                 const std::function<TreeRun(std::span<const std::string> words)>& run_tree);

}  // namespace orvo::entry
