// The root command orvo-benchmark and execute(), which runs the command tree over the process's
// arguments.
#pragma once

#include <span>
#include <string>

#include "apps/benchmark/network/network_command.hpp"
#include "base/error.hpp"
#include "cli/command.hpp"

namespace orvo::apps::benchmark {

// What the commands that do work run: the benchmarks, unless a program that must neither start
// iperf3 nor end the process (a fuzzer, a test) puts other actions in their place.
struct Actions {
  network::ClientAction client = network::run_client;
  network::ServerAction server = network::run_server;
};

// The whole command tree, built afresh: orvo-benchmark, network, client and server, their flags
// bound to settings at their defaults. Commands link by address, so a tree is neither copied nor
// moved. Build and run it on one thread, and run it once.
class CommandTree {
 public:
  explicit CommandTree(Actions actions = {});
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  [[nodiscard]] cli::Command& root() noexcept { return root_; }

  // How the action that run() ran ended; status 0 when none ran.
  [[nodiscard]] const entry::ActionEnd& action_end() const noexcept { return network_.action_end; }

  // Runs `words` (the arguments after the program name) as execute() does, short of ending the
  // process: help and runs whose action returned come back as a value; a command-line error has
  // been written to the error sink and comes back as the Error whose text execute() writes once
  // more.
  [[nodiscard]] Expected<void> run(std::span<const std::string> words);

 private:
  cli::Command root_;
  network::NetworkCommands network_;
};

// Runs the command line of this process (argv[1..argc-1]). Returns when the run ended normally;
// on a command-line error it writes the error's text and a line break to standard error and ends
// the process with status 1; an action that failed ends it as the action says. The one place that
// ends the process.
void execute(int argc, char** argv);

}  // namespace orvo::apps::benchmark
