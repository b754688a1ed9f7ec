// The server command's flags, action and printing task.
#include "cmd/network/server.hpp"

#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

#include "cmd/settings.hpp"
#include "pkg/benchmarks/network_main.hpp"
#include "sys/fd.hpp"

namespace orvo::cmd::network {
namespace {

constexpr char kLongText[] =
    "This command starts an iperf3 server on a random available TCP port.\n"
    "It listens for incoming connections and runs benchmarks against clients.";

// The printing task: every result, in the order sent, each print finished before the next.
void print_results(benchmarks::ResultChannel& results) {
  while (std::optional<benchmarks::NetworkResult> result = results.receive()) {
    benchmarks::NetworkPrintResults(jsonOutput, *result);
  }
}

}  // namespace

void run_server(cli::Command& command, std::span<const std::string> /*positional*/) {
  if (port < 0 || port > 65535) {
    command.println("Error: Port must be either 0, or between 1 and 65535");
    exit_failure();
  }
  benchmarks::ResultChannel results(1);
  Expected<benchmarks::NetworkServer> server = benchmarks::NetworkServerStart(results, port);
  if (!server) {
    command.println("Error starting server:", server.error());
    exit_failure();
  }
  std::jthread printer(print_results, std::ref(results));

  // The port is announced only once iperf3 listens on it, so that whoever reads it can connect at
  // once; an iperf3 that ends before it listens gets no announcement.
  const benchmarks::Readiness ready =
      benchmarks::wait_until_listening(*server->process, server->port);
  if (!noPrintPort && ready != benchmarks::Readiness::kEnded) {
    (void)sys::write_all(STDOUT_FILENO, std::to_string(server->port));
  }

  const Expected<sys::ExitStatus> status = server->process->wait();
  // Every report iperf3 wrote before it ended is decoded and printed before the process ends.
  server->decoder.join();
  printer.join();
  if (!status || !status->success()) exit_failure();
}

cli::Command server_command(cli::Action action) {
  return {.use = "server",
          .short_text = "Run iperf3 server",
          .long_text = kLongText,
          .action = std::move(action)};
}

void define_server_flags(cli::Command& server) {
  cli::FlagSet& flags = server.flags();
  flags.add_bool("json", 'j', false, "Output results in JSON format", jsonOutput);
  flags.add_int("port", 'p', 0, "Port to run the server on (0 for random port)", port);
  flags.add_bool("no-print-port", 'n', false, "Do not print the port number to stdout",
                 noPrintPort);
}

}  // namespace orvo::cmd::network
