// The root command orvo-mesh and its execute(), which runs the command over the process's
// arguments.
#pragma once

#include <span>
#include <string>

#include "apps/mesh/action.hpp"
#include "base/error.hpp"
#include "cli/command.hpp"
#include "entry/process_exit.hpp"
#include "mesh/mesh_run.hpp"

namespace orvo::apps::mesh {

// The command tree of orvo-mesh, built afresh: the root command, which runs the mesh, with its
// flags bound to options at their defaults. Commands link by address, so a tree is neither copied
// nor moved. Build and run it on one thread, and run it once.
class CommandTree {
 public:
  // `action` runs in place of the mesh for a program that must neither start Slurm steps nor end
  // the process (a test).
  explicit CommandTree(MeshAction action = run_mesh_command);
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  [[nodiscard]] cli::Command& root() noexcept { return root_; }

  // How the action that run() ran ended; status 0 when none ran.
  [[nodiscard]] const entry::ActionEnd& action_end() const noexcept { return action_end_; }

  // Runs `words` (the arguments after the program name) as execute() does, short of ending the
  // process: help and runs whose action returned come back as a value; a command-line error has
  // been written to the error sink and comes back as the Error whose text execute() writes once
  // more.
  [[nodiscard]] Expected<void> run(std::span<const std::string> words);

 private:
  orvo::mesh::MeshOptions options_;
  entry::ActionEnd action_end_;
  cli::Command root_;
  cli::Command agent_;           // hidden: the run starts it on the nodes
  std::string agent_interface_;  // its --interface
};

// Runs the command line of this process (argv[1..argc-1]). Returns when the run ended with
// status 0; on a command-line error it writes the error's text and a line break to standard error
// and ends the process with status 1; an action that failed ends it as the action says. The one
// place that ends the process of orvo-mesh.
void execute(int argc, char** argv);

}  // namespace orvo::apps::mesh
