// The client command: one network benchmark against a running iperf3 server.
#pragma once

#include <span>
#include <string>

#include "cli/command.hpp"

namespace orvo::cmd::network {

// The product's action: checks the settings, runs the benchmark and prints its result; ends the
// process with status 1 on any failure.
void run_client(cli::Command& command, std::span<const std::string> positional);

// The command running `action`, without flags until define_client_flags() has run.
[[nodiscard]] cli::Command client_command(cli::Action action);

// Defines --host, --port, --duration and --json on `client`.
void define_client_flags(cli::Command& client);

}  // namespace orvo::cmd::network
