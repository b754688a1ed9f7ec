// The server command's flags and action.
#include "apps/benchmark/network/server.hpp"

#include <csignal>
#include <string>

#include "entry/last_line.hpp"
#include "entry/process_exit.hpp"
#include "iperf/server_run.hpp"
#include "sys/child.hpp"
#include "sys/fd.hpp"
#include "sys/signals.hpp"

namespace orvo::apps::benchmark::network {
namespace {

constexpr char kLongText[] =
    "This command starts an iperf3 server on a random available TCP port.\n"
    "It listens for incoming connections and runs benchmarks against clients.";

}  // namespace

entry::ActionEnd run_server(cli::Command& command, const ServerSettings& settings) {
  if (settings.port < 0 || settings.port > 65535) {
    command.println("Error: Port must be either 0, or between 1 and 65535");
    return entry::ActionEnd::failure();
  }
  // Taken from the first moment: one that comes during the usage probe or the port search waits,
  // pending, for the loop, and ends the run with status 1 like any later one. SIGCHLD tells the
  // loop of iperf3's end where the kernel has no pidfd.
  const auto setup_failed = [&](const Error& error) {
    command.println("Error starting server: failed to start iperf3 server:", error);
    return entry::ActionEnd::failure();
  };
  if (Expected<void> blocked = sys::block_signals({SIGINT, SIGTERM, SIGCHLD}); !blocked) {
    return setup_failed(Error::wrap("failed to take SIGINT and SIGTERM", blocked.error()));
  }
  if (Expected<void> reset = sys::default_action(SIGCHLD); !reset)
    return setup_failed(reset.error());
  if (Expected<void> reaper = sys::become_subreaper(); !reaper) return setup_failed(reaper.error());

  const iperf::ServerOutcome outcome = iperf::serve({.port = settings.port,
                                                     .json_output = settings.json_output,
                                                     .print_port = !settings.no_print_port});
  if (outcome.error) {
    // The status is 1 whether the line is written or a signal ends the wait for standard error.
    const Expected<sys::Fd> signals = sys::open_signal_fd({SIGINT, SIGTERM});
    (void)entry::print_serving_signals(outcome.prefix + " " + outcome.error->message() + "\n",
                                       signals ? signals->get() : -1);
  }
  return entry::ActionEnd{.status = outcome.status, .signal = 0};
}

cli::Command server_command(ServerSettings& settings, ServerAction action, entry::ActionEnd& end) {
  return {.use = "server",
          .short_text = "Run iperf3 server",
          .long_text = kLongText,
          .action = [&settings, &end, action = std::move(action)](
                        cli::Command& command, std::span<const std::string> /*positional*/) {
            end = action(command, settings);
          }};
}

void define_server_flags(cli::Command& server, ServerSettings& settings) {
  cli::FlagSet& flags = server.flags();
  flags.add_bool("json", 'j', false, "Output results in JSON format", settings.json_output);
  flags.add_int("port", 'p', 0, "Port to run the server on (0 for random port)", settings.port);
  flags.add_bool("no-print-port", 'n', false, "Do not print the port number to stdout",
                 settings.no_print_port);
}

}  // namespace orvo::apps::benchmark::network
