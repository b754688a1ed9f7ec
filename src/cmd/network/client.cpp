// The client command's flags and action.
#include "cmd/network/client.hpp"

#include <cinttypes>
#include <cstdint>
#include <utility>

#include "cmd/process_exit.hpp"
#include "pkg/benchmarks/client_run.hpp"
#include "pkg/benchmarks/result_output.hpp"
#include "text/quote.hpp"

namespace orvo::cmd::network {
namespace {

constexpr char kLongText[] =
    "This command runs an iperf3 client to connect to a server and perform network benchmarks.\n"
    "It requires the server to be running and listening on the specified host and port.";

constexpr std::uint64_t kMaxDuration = 2147483647;

}  // namespace

void run_client(cli::Command& command, const ClientSettings& settings) {
  if (settings.host.empty()) {
    command.println("Error: host is required");
    exit_failure();
  }
  if (settings.port < 1 || settings.port > 65535) {
    command.println("Error: Port must be between 1 and 65535");
    exit_failure();
  }
  // iperf3 reads the duration into a C int: a larger value would wrap into another test length.
  if (settings.duration > kMaxDuration) {
    command.println("Error: Duration must be between 0 and 2147483647");
    exit_failure();
  }
  const Expected<benchmarks::NetworkResult> result =
      benchmarks::run_iperf3_client(settings.host, settings.port, settings.duration);
  if (!result) {
    command.println("Error running client:", result.error());
    exit_failure();
  }
  if (!settings.json_output) {
    // The host is shown as given, but a control character in it must not reach the terminal.
    command.printf("Network benchmark results for %s:%" PRId64 "\n",
                   text::escape_controls(settings.host).c_str(), settings.port);
  }
  const Expected<benchmarks::PrintOutcome> printed =
      benchmarks::print_result(settings.json_output, *result);
  if (!printed) {
    // A result that reached nobody is a failed run, whatever the test gave.
    command.println("Error running client:", printed.error());
    exit_failure();
  }
  if (*printed == benchmarks::PrintOutcome::kUnencodable) exit_failure();
  // A test that iperf3 reports as failed is a failed run, though its report was readable.
  if (!result->error_text.empty()) exit_failure();
}

cli::Command client_command(ClientSettings& settings, ClientAction action) {
  return {.use = "client",
          .short_text = "Run iperf3 client",
          .long_text = kLongText,
          .action = [&settings, action = std::move(action)](
                        cli::Command& command, std::span<const std::string> /*positional*/) {
            action(command, settings);
          }};
}

void define_client_flags(cli::Command& client, ClientSettings& settings) {
  cli::FlagSet& flags = client.flags();
  flags.add_string("host", 'H', "localhost", "Server hostname or IP address", settings.host)
      .require();
  flags.add_int("port", 'p', 0, "Server port number", settings.port).require();
  flags.add_uint("duration", 'd', 5, "Duration of the test in seconds", settings.duration);
  flags.add_bool("json", 'j', false, "Output results in JSON format", settings.json_output);
}

}  // namespace orvo::cmd::network
