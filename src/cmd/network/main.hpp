// The network command, parent of the client and server commands.
#pragma once

#include "cli/command.hpp"

namespace orvo::cmd::network {

// The network command with client and server attached and all their flags defined, in the order
// the rest of the tree relies on.
cli::Command& network_command();

}  // namespace orvo::cmd::network
