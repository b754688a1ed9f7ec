// The agent of a node, `orvo-mesh __agent`: one task of the run's job step, which answers the
// run's commands on its standard input (agent_protocol.hpp) with its node's server, a server
// instance of its own for each round, and its node's client.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "mesh/benchmark_command_lines.hpp"
#include "sys/signal_intake.hpp"

namespace orvo::mesh::agent {

struct AgentSettings {
  std::string benchmark{};                // orvo-benchmark's path
  BenchmarkCommandLines command_lines{};  // both set
  std::size_t task = 0;                   // its task of the step (SLURM_PROCID)
  std::string node{};                     // its node's name (SLURMD_NODENAME)
  // A server instance that has not announced its port by then is down.
  std::chrono::seconds port_limit{15};
  // How long the output pauses after digits of a port that could go on before they are taken
  // as the whole port.
  std::chrono::milliseconds port_pause{100};
  // The network interface whose address the run's clients reach its server at; empty: the
  // address the run knows (NodeAddr). Without such an interface here the node has no server and
  // its clients do not run: each says why.
  std::string interface{};
};

// How the agent ended: status 0 at the end of its standard input, 1 after a signal or an error;
// `error`, when set, is the one line for standard error after "Error: ".
struct AgentOutcome {
  int status = 0;
  std::optional<Error> error{};
};

// Runs the agent on one event loop until its standard input ends (status 0) or a signal that
// `signals` serves comes (status 1): its server started at once on a free port and announced
// (hello), then each command of standard input answered on standard output as the protocol says.
// Either end stops its children (SIGTERM, their groups killed a second later) and waits for them;
// after a signal it also waits for its standard input to end, taking no more commands, for at
// most half a second (Slurm signals the run and its agents apart); a second signal kills the
// children at once. A command that cannot be read, standard input that cannot
// be read or standard output that cannot be written ends it as well, with status 1 and the error.
// Its children get /dev/null as standard input: the commands are the agent's alone.
[[nodiscard]] AgentOutcome run_agent(const AgentSettings& settings, sys::SignalIntake& signals);

}  // namespace orvo::mesh::agent
