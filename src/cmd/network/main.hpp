// The network command, parent of the client and server commands.
#pragma once

#include "cli/command.hpp"

namespace orvo::cmd::network {

// The network command with client and server attached and all their flags defined, in the order
// the rest of the tree relies on. Commands link by address, so this is neither copied nor moved.
struct NetworkCommands {
  NetworkCommands(cli::Action client_action, cli::Action server_action);
  NetworkCommands(const NetworkCommands&) = delete;
  NetworkCommands& operator=(const NetworkCommands&) = delete;

  cli::Command network;
  cli::Command client;
  cli::Command server;
};

}  // namespace orvo::cmd::network
