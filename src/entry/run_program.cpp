// The run of a program's command tree and the way out of the process.
#include "entry/run_program.hpp"

#include <unistd.h>

#include <new>
#include <utility>
#include <vector>

#include "entry/process_start.hpp"
#include "sys/fd.hpp"

namespace orvo::entry {

void run_program(int argc, char** argv,
                 const std::function<TreeRun(std::span<const std::string> words)>& run_tree) {
  // Called before argv is copied, so nothing is opened before descriptors 0, 1 and 2 are taken.
  start_process();
  TreeRun outcome;
  try {
    // argv[0] is dropped, and argc 0 gives no words.
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    outcome = run_tree(words);
  } catch (const std::bad_alloc&) {
    (void)sys::write_all(STDERR_FILENO, "Error: out of memory\n");
    exit_failure();
  }
  // A command-line error wins over any ActionEnd: its text is written and the status is 1.
  if (!outcome.run) {
    (void)sys::write_all(STDERR_FILENO, outcome.run.error().message() + "\n");
    exit_failure();
  }
  // Returns only for status 0 with no signal.
  if (outcome.end.status != 0 || outcome.end.signal != 0) end_process(outcome.end);
}

}  // namespace orvo::entry
