// The hidden command `orvo-mesh __agent`, which the run starts on every node as one task of its
// job step: the agent of that node (orvo::mesh::agent::run_agent).
#pragma once

#include "cli/command.hpp"
#include "entry/process_exit.hpp"

namespace orvo::apps::mesh {

// The agent's action: takes SIGINT, SIGTERM, SIGHUP (unless ignored by whoever started us) and
// SIGCHLD, becomes the reaper of what it starts, and runs the agent with the orvo-benchmark beside
// this program, its task from SLURM_PROCID and its node's name from SLURMD_NODENAME, which srun
// sets. One line on standard error when it cannot run or fails ("Error: SLURM_PROCID is not set"),
// and status 1; else the agent's status.
// `interface`: its --interface, the network interface whose address its server is reached at.
[[nodiscard]] entry::ActionEnd run_agent_command(cli::Command& command,
                                                 const std::string& interface);

}  // namespace orvo::apps::mesh
