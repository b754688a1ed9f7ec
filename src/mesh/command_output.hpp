// A short local command (scontrol, squeue) run to its end, its output taken whole, with SIGINT and
// SIGTERM served while it runs.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "base/error.hpp"
#include "sys/signal_intake.hpp"

namespace orvo::mesh {

// Runs the program at argv[0] (a path) and returns its standard output once it has ended with
// status 0. Killed after `limit`, or as soon as a signal that `signals` serves comes (taken from
// it: signals.taken() says it then). Fails with "<argv[0]'s file name>: <cause>": the start's
// failure, "exit status 1: <last line of its standard error>", "did not end within 10 s",
// "interrupted by terminated".
[[nodiscard]] Expected<std::string> command_output(std::span<const std::string> argv,
                                                   std::chrono::seconds limit,
                                                   sys::SignalIntake& signals);

}  // namespace orvo::mesh
