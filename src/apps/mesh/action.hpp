// The action of orvo-mesh: the mesh run over the options its flags filled.
#pragma once

#include <functional>

#include "cli/command.hpp"
#include "entry/process_exit.hpp"
#include "mesh/mesh_run.hpp"

namespace orvo::apps::mesh {

// What the root command runs once its flags are parsed.
using MeshAction =
    std::function<entry::ActionEnd(cli::Command& command, const orvo::mesh::MeshOptions& options)>;

// The product's action: takes SIGINT, SIGTERM and SIGHUP (unless ignored by whoever started us)
// and SIGCHLD and becomes the reaper of what the run starts (sys::SignalIntake), then runs the
// mesh; its options are checked by the run itself. A run that ends with an error prints "Error:
// <message>" on the command's error sink. Ends with the run's status, and with status 1 when the
// signals cannot be taken.
[[nodiscard]] entry::ActionEnd run_mesh_command(cli::Command& command,
                                                const orvo::mesh::MeshOptions& options);

}  // namespace orvo::apps::mesh
