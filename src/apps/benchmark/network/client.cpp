// The client command's flags and action.
#include "apps/benchmark/network/client.hpp"

#include <cinttypes>
#include <cstdint>
#include <string>
#include <utility>

#include "apps/benchmark/network/command_lines.hpp"
#include "entry/last_line.hpp"
#include "entry/process_exit.hpp"
#include "iperf/client_run.hpp"
#include "iperf/iperf3_command.hpp"
#include "iperf/result_output.hpp"
#include "sys/signal_intake.hpp"
#include "sys/tcp.hpp"
#include "text/quote.hpp"

namespace orvo::apps::benchmark::network {
namespace {

constexpr char kLongText[] =
    "This command runs an iperf3 client to connect to a server and perform network benchmarks.\n"
    "It requires the server to be running and listening on the specified host and port.";

}  // namespace

entry::ActionEnd run_client(cli::Command& command, const ClientSettings& settings) {
  if (settings.host.empty()) {
    command.println("Error: host is required");
    return entry::ActionEnd::failure();
  }
  if (settings.port < 1 || settings.port > sys::kMaxPort) {
    command.println("Error: Port must be between 1 and", sys::kMaxPort);
    return entry::ActionEnd::failure();
  }
  // iperf3 reads the duration into a C int: a larger value would wrap into another test length.
  if (settings.duration > iperf::kMaxDurationSeconds) {
    command.println("Error: Duration must be between 0 and", iperf::kMaxDurationSeconds);
    return entry::ActionEnd::failure();
  }
  // SIGINT and SIGTERM are taken, unless whoever started us ignores them, so that iperf3 and
  // whatever it started are ended before the signal ends us; this process is the reaper of what
  // iperf3 leaves behind, and ends it as the intake goes.
  Expected<sys::SignalIntake> signals = sys::SignalIntake::take({.subreaper = true});
  if (!signals) {
    command.println("Error running client: failed to run iperf3 client:", signals.error());
    return entry::ActionEnd::failure();
  }
  const Expected<iperf::NetworkResult> result =
      iperf::run_iperf3_client(settings.host, settings.port, settings.duration, *signals);
  // Ended as the signal ends a process, as before it was taken: iperf3's group is gone by now, and
  // every other descendant once `signals` goes.
  if (signals->taken() != 0) return {.signal = signals->taken()};
  // What is written from here on waits for its reader with the signals served, so that a
  // standard output or error that takes nothing cannot keep one from ending the client.
  const int signal_fd = signals->fd().value_or(-1);
  const auto say = [&](const std::string& line) {
    return entry::print_serving_signals(line, signal_fd);
  };
  if (!result) {
    const int signal = say("Error running client: " + result.error().message() + "\n");
    return signal != 0 ? entry::ActionEnd{.signal = signal} : entry::ActionEnd::failure();
  }
  if (!settings.json_output) {
    // The host is shown as given, but a control character in it must not reach the terminal.
    if (const int signal =
            say("Network benchmark results for " + text::escape_controls(settings.host) + ":" +
                std::to_string(settings.port) + "\n");
        signal != 0) {
      return {.signal = signal};
    }
  }
  const Expected<iperf::PrintedResult> printed =
      iperf::print_result(settings.json_output, *result, signal_fd);
  if (!printed) {
    // A result that reached nobody is a failed run, whatever the test gave.
    const int signal = say("Error running client: " + printed.error().message() + "\n");
    return signal != 0 ? entry::ActionEnd{.signal = signal} : entry::ActionEnd::failure();
  }
  if (printed->signal != 0) return {.signal = printed->signal};
  if (printed->outcome == iperf::PrintOutcome::kUnencodable) return entry::ActionEnd::failure();
  // A test that iperf3 reports as failed is a failed run, though its report was readable.
  if (!result->error_text.empty()) return entry::ActionEnd::failure();
  return {};
}

cli::Command client_command(ClientSettings& settings, ClientAction action, entry::ActionEnd& end) {
  return {.use = std::string(kClientCommandName),
          .short_text = "Run iperf3 client",
          .long_text = kLongText,
          .action = [&settings, &end, action = std::move(action)](
                        cli::Command& command, std::span<const std::string> /*positional*/) {
            end = action(command, settings);
          }};
}

void define_client_flags(cli::Command& client, ClientSettings& settings) {
  cli::FlagSet& flags = client.flags();
  // The names are command_lines.hpp's, which builds orvo-mesh's command lines from them too.
  flags
      .add_string(kClientHostFlag.name, kClientHostFlag.shorthand, "localhost",
                  "Server hostname or IP address", settings.host)
      .require();
  flags
      .add_int(kClientPortFlag.name, kClientPortFlag.shorthand, 0, "Server port number",
               settings.port)
      .require();
  flags.add_uint(kClientDurationFlag.name, kClientDurationFlag.shorthand, 5,
                 "Duration of the test in seconds", settings.duration);
  flags.add_bool(kClientJsonFlag.name, kClientJsonFlag.shorthand, false,
                 "Output results in JSON format", settings.json_output);
}

}  // namespace orvo::apps::benchmark::network
