// A short local command (scontrol, squeue) run to its end, its output taken whole.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "base/error.hpp"

namespace orvo::mesh {

// Runs the program at argv[0] (a path) and returns its standard output once it has ended with
// status 0. Killed after `limit`. Fails with "<argv[0]'s file name>: <cause>": the start's
// failure, "exit status 1: <last line of its standard error>", "did not end within 10 s".
[[nodiscard]] Expected<std::string> command_output(std::span<const std::string> argv,
                                                   std::chrono::seconds limit);

}  // namespace orvo::mesh
