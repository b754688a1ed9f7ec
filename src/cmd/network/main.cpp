// The network command and the attaching of its subcommands.
#include "cmd/network/main.hpp"

#include <utility>

#include "cmd/network/client.hpp"
#include "cmd/network/server.hpp"

namespace orvo::cmd::network {

// The three commands are built from the actions alone; their flags are defined in the body.
NetworkCommands::NetworkCommands(cli::Action client_action, cli::Action server_action)
    : network{.use = "network",
              .short_text = "Network benchmark client",
              .long_text =
                  "The network command provides subcommands for running network "
                  "benchmarks using iperf3."},
      client(client_command(std::move(client_action))),
      server(server_command(std::move(server_action))) {
  // client's flags are defined before it is attached and server's after; keep this sequence.
  define_client_flags(client);
  // add returns a command on which the next add is called.
  network.add(client).add(server);
  define_server_flags(server);
}

}  // namespace orvo::cmd::network
