// The root command and Execute.
#include "cmd/root.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cli/standard_commands.hpp"
#include "cmd/settings.hpp"
#include "sys/signals.hpp"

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

void exit_failure() { std::_Exit(EXIT_FAILURE); }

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

void Execute(int argc, char** argv) {
  // A reader that goes away must not end the process by SIGPIPE; writes simply fail.
  sys::ignore_sigpipe();
  CommandTree tree;

  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  const Expected<void> run = tree.run(words);
  if (!run) {
    const std::string line = run.error().message() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    exit_failure();
  }
}

}  // namespace orvo::cmd
