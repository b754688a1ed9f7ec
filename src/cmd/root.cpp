// The root command and execute().
#include "cmd/root.hpp"

#include <unistd.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cli/standard_commands.hpp"
#include "cmd/process_exit.hpp"
#include "sys/fd.hpp"
#include "sys/signals.hpp"
#include "sys/standard_fds.hpp"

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

CommandTree::CommandTree(Actions actions)
    : root_{.use = "orvo-benchmark",
            .short_text = "CLI tool for benchmarking server performance",
            .long_text = kLongText},
      network_(std::move(actions.client), std::move(actions.server)) {
  root_.add(network_.network);
}

Expected<void> CommandTree::run(std::span<const std::string> words) {
  cli::StandardCommands standard(root_.name());
  return root_.execute(words, standard.added());
}

void execute(int argc, char** argv) {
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
  Expected<void> run;
  ActionEnd end;
  try {
    CommandTree tree;
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    run = tree.run(words);
    end = tree.action_end();
  } catch (const std::bad_alloc&) {
    // What an action does not catch itself; unwinding has ended any iperf3 it started, and its
    // group, since nothing there waits on another thread.
    (void)sys::write_all(STDERR_FILENO, "Error: out of memory\n");
    exit_failure();
  }
  if (!run) {
    (void)sys::write_all(STDERR_FILENO, run.error().message() + "\n");
    exit_failure();
  }
  if (end.status != 0 || end.signal != 0) end_process(end);
}

}  // namespace orvo::cmd
