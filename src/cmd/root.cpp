// The root command and execute().
#include "cmd/root.hpp"

#include <unistd.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cli/standard_commands.hpp"
#include "entry/process_exit.hpp"
#include "entry/process_start.hpp"
#include "sys/fd.hpp"

namespace orvo::cmd {
namespace {

constexpr char kLongText[] =
    "orvo-benchmark is a command-line utility that wraps common\n"
    "benchmarking tools to measure server performance. It is used by\n"
    "Varnoth Tellarin(R) to perform intra-cluster node\n"
    "benchmarks.\n"
    "\n"
    "It needs iperf3 on PATH; see 'orvo-benchmark network --help' for the benchmarks.";

}  // namespace

// Builds the root command and moves the client and server actions into the network command, which
// is then added beneath it.
CommandTree::CommandTree(Actions actions)
    : root_{.use = "orvo-benchmark",
            .short_text = "CLI tool for benchmarking server performance",
            .long_text = kLongText},
      network_(std::move(actions.client), std::move(actions.server)) {
  root_.add(network_.network);
}

Expected<void> CommandTree::run(std::span<const std::string> words) {
  // The standard commands are made for this run from the root's name and handed to execute
  // together with the words.
  cli::StandardCommands standard(root_.name());
  return root_.execute(words, standard.added());
}

void execute(int argc, char** argv) {
  // Runs before the tree is built, so descriptors 0, 1 and 2 are held and SIGPIPE is ignored
  // before anything is opened.
  entry::start_process();
  Expected<void> run;
  entry::ActionEnd end;
  try {
    CommandTree tree;
    // Drops argv[0] when there is one: with argc 3 the words are argv[1] and argv[2], and with
    // argc 0 the range is empty.
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    run = tree.run(words);
    end = tree.action_end();
  } catch (const std::bad_alloc&) {
    // What an action does not catch itself; unwinding has ended any iperf3 it started, and its
    // group, since nothing there waits on another thread.
    (void)sys::write_all(STDERR_FILENO, "Error: out of memory\n");
    entry::exit_failure();
  }
  // A command-line error ends here with status 1, whatever the action's end says.
  if (!run) {
    (void)sys::write_all(STDERR_FILENO, run.error().message() + "\n");
    entry::exit_failure();
  }
  // Status 0 with no signal returns normally; any other end leaves through end_process.
  if (end.status != 0 || end.signal != 0) entry::end_process(end);
}

}  // namespace orvo::cmd
