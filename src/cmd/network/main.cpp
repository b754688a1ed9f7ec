// The network command and the attaching of its subcommands.
#include "cmd/network/main.hpp"

#include "cmd/network/client.hpp"
#include "cmd/network/server.hpp"

namespace orvo::cmd::network {

cli::Command& network_command() {
  static cli::Command network{
      .use = "network",
      .short_text = "Network benchmark client",
      .long_text =
          "The network command provides subcommands for running network benchmarks using iperf3."};
  static const bool built = [] {
    define_client_flags();
    network.add(client_command()).add(server_command());
    define_server_flags();
    return true;
  }();
  (void)built;
  return network;
}

}  // namespace orvo::cmd::network
