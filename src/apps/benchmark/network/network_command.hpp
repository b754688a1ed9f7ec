// The network command, parent of the client and server commands.
#pragma once

#include "apps/benchmark/network/client.hpp"
#include "apps/benchmark/network/server.hpp"
#include "apps/benchmark/settings.hpp"
#include "cli/command.hpp"

namespace orvo::apps::benchmark::network {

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

}  // namespace orvo::apps::benchmark::network
