// The client command: one network benchmark against a running iperf3 server.
#pragma once

#include "cli/command.hpp"

namespace orvo::cmd::network {

// The command, without flags until define_client_flags() has run.
cli::Command& client_command();

// Defines --host, --port, --duration and --json on the client command.
void define_client_flags();

}  // namespace orvo::cmd::network
