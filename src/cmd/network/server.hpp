// The server command: an iperf3 server whose every test's statistics are printed.
#pragma once

#include "cli/command.hpp"

namespace orvo::cmd::network {

// The command, without flags until define_server_flags() has run.
cli::Command& server_command();

// Defines --json, --port and --no-print-port on the server command.
void define_server_flags();

}  // namespace orvo::cmd::network
