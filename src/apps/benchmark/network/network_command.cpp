// The network command and the attaching of its subcommands.
#include "apps/benchmark/network/network_command.hpp"

#include <string>
#include <utility>

#include "apps/benchmark/network/command_lines.hpp"

namespace orvo::apps::benchmark::network {

// client and server bind to client_settings, server_settings and action_end by address, so the
// struct's member order must keep those members declared before the commands.
NetworkCommands::NetworkCommands(ClientAction client_action, ServerAction server_action)
    : network{.use = std::string(kNetworkCommandName),
              .short_text = "Network benchmark client",
              .long_text =
                  "The network command provides subcommands for running network "
                  "benchmarks using iperf3."},
      client(client_command(client_settings, std::move(client_action), action_end)),
      server(server_command(server_settings, std::move(server_action), action_end)) {
  // Client flags are defined before the commands are linked under network, and server flags after;
  // the header says the rest of the tree relies on this order.
  define_client_flags(client, client_settings);
  network.add(client).add(server);
  define_server_flags(server, server_settings);
}

}  // namespace orvo::apps::benchmark::network
