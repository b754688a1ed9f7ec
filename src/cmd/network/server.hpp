// The server command: an iperf3 server whose every test's statistics are printed.
#pragma once

#include <span>
#include <string>

#include "cli/command.hpp"

namespace orvo::cmd::network {

// The product's action: runs iperf3 in server mode and prints every test's result until iperf3
// ends; ends the process with status 1 on any failure.
void run_server(cli::Command& command, std::span<const std::string> positional);

// The command running `action`, without flags until define_server_flags() has run.
[[nodiscard]] cli::Command server_command(cli::Action action);

// Defines --json, --port and --no-print-port on `server`.
void define_server_flags(cli::Command& server);

}  // namespace orvo::cmd::network
