// The root command and execute().
#include "apps/benchmark/root.hpp"

#include <string>
#include <utility>

#include "cli/standard_commands.hpp"
#include "entry/run_program.hpp"

namespace orvo::apps::benchmark {
namespace {

constexpr char kLongText[] =
    "orvo-benchmark is a command-line utility that wraps common\n"
    "benchmarking tools to measure server performance. It is used by\n"
    "Varnoth Tellarin(R) to perform intra-cluster node\n"
    "benchmarks.\n"
    "\n"
    "It needs iperf3 on PATH; see 'orvo-benchmark network --help' for the benchmarks.";

}  // namespace

// network_ moves each action into its own subcommand; root_ then holds network_.network by
// address, which is why a tree is neither copied nor moved.
CommandTree::CommandTree(Actions actions)
    : root_{.use = "orvo-benchmark",
            .short_text = "CLI tool for benchmarking server performance",
            .long_text = kLongText},
      network_(std::move(actions.client), std::move(actions.server)) {
  root_.add(network_.network);
}

Expected<void> CommandTree::run(std::span<const std::string> words) {
  // The standard commands are built afresh for each run from the root's name and handed to execute
  // with the words.
  cli::StandardCommands standard(root_.name());
  return root_.execute(words, standard.added());
}

void execute(int argc, char** argv) {
  // A fresh tree for each run; action_end() is read only after run() returns, so run_program gets
  // both the parse result and how the action ended.
  entry::run_program(argc, argv, [](std::span<const std::string> words) {
    CommandTree tree;
    Expected<void> run = tree.run(words);
    return entry::TreeRun{.run = std::move(run), .end = tree.action_end()};
  });
}

}  // namespace orvo::apps::benchmark
