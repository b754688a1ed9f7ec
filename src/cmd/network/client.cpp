// The client command's flags and action.
#include "cmd/network/client.hpp"

#include <cinttypes>
#include <utility>

#include "cmd/settings.hpp"
#include "pkg/benchmarks/network_main.hpp"

namespace orvo::cmd::network {
namespace {

constexpr char kLongText[] =
    "This command runs an iperf3 client to connect to a server and perform network benchmarks.\n"
    "It requires the server to be running and listening on the specified host and port.";

}  // namespace

void run_client(cli::Command& command, std::span<const std::string> /*positional*/) {
  if (host.empty()) {
    command.println("Error: host is required");
    exit_failure();
  }
  if (port < 1 || port > 65535) {
    command.println("Error: Port must be between 1 and 65535");
    exit_failure();
  }
  Expected<benchmarks::NetworkResult> result = benchmarks::NetworkClient(host, port, duration);
  if (!result) {
    command.println("Error running client:", result.error());
    exit_failure();
  }
  if (!jsonOutput) {
    command.printf("Network benchmark results for %s:%" PRId64 "\n", host.c_str(), port);
  }
  benchmarks::NetworkPrintResults(jsonOutput, *result);
  // A test that iperf3 reports as failed is a failed run, though its report was readable.
  if (!result->Error.empty()) exit_failure();
}

cli::Command client_command(cli::Action action) {
  return {.use = "client",
          .short_text = "Run iperf3 client",
          .long_text = kLongText,
          .action = std::move(action)};
}

void define_client_flags(cli::Command& client) {
  cli::FlagSet& flags = client.flags();
  flags.add_string("host", 'H', "localhost", "Server hostname or IP address", host).require();
  flags.add_int("port", 'p', 0, "Server port number", port).require();
  flags.add_uint("duration", 'd', 5, "Duration of the test in seconds", duration);
  flags.add_bool("json", 'j', false, "Output results in JSON format", jsonOutput);
}

}  // namespace orvo::cmd::network
