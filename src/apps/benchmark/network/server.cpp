// The server command's flags and action.
#include "apps/benchmark/network/server.hpp"

#include <string>

#include "apps/benchmark/network/command_lines.hpp"
#include "entry/last_line.hpp"
#include "entry/process_exit.hpp"
#include "iperf/server_run.hpp"
#include "sys/signal_intake.hpp"
#include "sys/tcp.hpp"

namespace orvo::apps::benchmark::network {
namespace {

constexpr char kLongText[] =
    "This command starts an iperf3 server on a random available TCP port.\n"
    "It listens for incoming connections and runs benchmarks against clients.";

}  // namespace

entry::ActionEnd run_server(cli::Command& command, const ServerSettings& settings) {
  if (settings.port < 0 || settings.port > sys::kMaxPort) {
    command.println("Error: Port must be either 0, or between 1 and", sys::kMaxPort);
    return entry::ActionEnd::failure();
  }
  // Taken from the first moment: one that comes during the usage probe or the port search waits,
  // pending, for the loop, and ends the run with status 1 like any later one; one that whoever
  // started us ignores stays ignored. This process is the reaper of what iperf3 leaves behind, and
  // ends it as the intake goes.
  Expected<sys::SignalIntake> signals = sys::SignalIntake::take({.subreaper = true});
  if (!signals) {
    command.println("Error starting server: failed to start iperf3 server:",
                    Error::wrap("failed to take SIGINT and SIGTERM", signals.error()));
    return entry::ActionEnd::failure();
  }
  const iperf::ServerOutcome outcome = iperf::serve({.port = settings.port,
                                                     .json_output = settings.json_output,
                                                     .print_port = !settings.no_print_port},
                                                    *signals);
  if (outcome.error) {
    // The status is 1 whether the line is written or a signal ends the wait for standard error.
    (void)entry::print_serving_signals(outcome.prefix + " " + outcome.error->message() + "\n",
                                       signals->fd().value_or(-1));
  }
  return entry::ActionEnd{.status = outcome.status, .signal = 0};
}

cli::Command server_command(ServerSettings& settings, ServerAction action, entry::ActionEnd& end) {
  return {.use = std::string(kServerCommandName),
          .short_text = "Run iperf3 server",
          .long_text = kLongText,
          .action = [&settings, &end, action = std::move(action)](
                        cli::Command& command, std::span<const std::string> /*positional*/) {
            end = action(command, settings);
          }};
}

void define_server_flags(cli::Command& server, ServerSettings& settings) {
  cli::FlagSet& flags = server.flags();
  // The names are command_lines.hpp's, which builds orvo-mesh's command lines from them too.
  flags.add_bool(kServerJsonFlag.name, kServerJsonFlag.shorthand, false,
                 "Output results in JSON format", settings.json_output);
  flags.add_int(kServerPortFlag.name, kServerPortFlag.shorthand, 0,
                "Port to run the server on (0 for random port)", settings.port);
  flags.add_bool(kServerNoPrintPortFlag.name, kServerNoPrintPortFlag.shorthand, false,
                 "Do not print the port number to stdout", settings.no_print_port);
}

}  // namespace orvo::apps::benchmark::network
