// The network command, parent of the client and server commands.
#pragma once

#include "cli/command.hpp"
#include "cmd/network/client.hpp"
#include "cmd/network/server.hpp"
#include "cmd/settings.hpp"

namespace orvo::cmd::network {

// The network command with client and server attached and all their flags defined, in the order
// the rest of the tree relies on, bound to the settings held here. Commands and flags link by
// address, so this is neither copied nor moved.
struct NetworkCommands {
  NetworkCommands(ClientAction client_action, ServerAction server_action);
  NetworkCommands(const NetworkCommands&) = delete;
  NetworkCommands& operator=(const NetworkCommands&) = delete;

  ClientSettings client_settings;
  ServerSettings server_settings;
  entry::ActionEnd action_end;  // how the action that ran ended
  cli::Command network;
  cli::Command client;
  cli::Command server;
};

}  // namespace orvo::cmd::network
