// The server command's flags, action and printing task.
#include "cmd/network/server.hpp"

#include <unistd.h>

#include <csignal>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "cmd/process_exit.hpp"
#include "pkg/benchmarks/result_output.hpp"
#include "pkg/benchmarks/server_run.hpp"
#include "sys/child.hpp"
#include "sys/exit_status.hpp"
#include "sys/fd.hpp"
#include "sys/signals.hpp"
#include "sys/thread.hpp"

namespace orvo::cmd::network {
namespace {

constexpr char kLongText[] =
    "This command starts an iperf3 server on a random available TCP port.\n"
    "It listens for incoming connections and runs benchmarks against clients.";

// Serving ends at a failure that leaves results undeliverable: iperf3 first, so that no test runs
// against a server whose results reach nobody, then the line and the status.
[[noreturn]] void stop_serving(const cli::Command& command, const sys::Child& process,
                               const Error& error) {
  (void)process.kill_group(SIGKILL);
  command.println("Error running server:", error);
  exit_failure();
}

// The printing task: every result, in the order sent, each print finished before the next. A
// result that the JSON form cannot hold, or that standard output does not take, ends the process.
void print_results(const cli::Command& command, benchmarks::Iperf3Server& server,
                   bool json_output) {
  const sys::Child& process = *server.process;
  try {
    while (std::optional<benchmarks::NetworkResult> result = server.next_result()) {
      const Expected<benchmarks::PrintOutcome> printed =
          benchmarks::print_result(json_output, *result);
      if (!printed) stop_serving(command, process, printed.error());
      if (*printed == benchmarks::PrintOutcome::kUnencodable) {
        (void)process.kill_group(SIGKILL);
        exit_failure();
      }
    }
  } catch (const std::bad_alloc&) {
    stop_serving(command, process, Error("failed to print result: out of memory"));
  }
}

}  // namespace

ActionEnd run_server(cli::Command& command, const ServerSettings& settings) {
  if (settings.port < 0 || settings.port > 65535) {
    command.println("Error: Port must be either 0, or between 1 and 65535");
    return ActionEnd::failure();
  }
  // Taken from the first moment: one that comes during the usage probe or the port search waits,
  // pending, for the signal thread, and ends the run with status 1 like any later one.
  if (Expected<void> blocked = sys::block_signals({SIGINT, SIGTERM}); !blocked) {
    command.println(
        "Error starting server: failed to start iperf3 server: failed to take SIGINT "
        "and SIGTERM:",
        blocked.error());
    return ActionEnd::failure();
  }
  if (Expected<void> reaper = sys::become_subreaper(); !reaper) {
    command.println("Error starting server: failed to start iperf3 server:", reaper.error());
    return ActionEnd::failure();
  }
  Expected<benchmarks::Iperf3Server> server =
      benchmarks::start_iperf3_server(settings.port, exit_failure);
  if (!server) {
    command.println("Error starting server:", server.error());
    exit_failure();
  }
  const sys::Child& process = *server->process;
  if (!server->idle_timeout) {
    command.println(
        "Warning: this iperf3 has no --idle-timeout: a test whose client vanishes can keep this "
        "server busy");
  }
  // This start is the one kept: what iperf3 wrote to standard error before it listened (or
  // ended) comes out now, after our own warning.
  if (const Expected<void> passed = server->pass_stderr(); !passed) {
    stop_serving(command, process, passed.error());
  }

  // The port is announced only once iperf3 listens on it, so that whoever reads it can connect at
  // once; an iperf3 that ends before it listens gets no announcement. Results wait for the port:
  // the printing task starts only once it has been written, or it has been decided not to be.
  if (!settings.no_print_port && server->readiness != benchmarks::Readiness::kEnded) {
    const Expected<void> written = sys::write_all(STDOUT_FILENO, std::to_string(server->port));
    if (!written) {
      stop_serving(command, process, Error::wrap("failed to write port", written.error()));
    }
  }
  Expected<std::jthread> printer =
      sys::start_thread(print_results, std::cref(command), std::ref(*server), settings.json_output);
  if (!printer) stop_serving(command, process, printer.error());

  const Expected<sys::ExitStatus> status = server->process->wait();
  // Every report iperf3 wrote before it ended is decoded and printed, and all it wrote to standard
  // error passed on, before the process ends.
  server->decoder.join();
  printer->join();
  server->stderr_relay.join();
  if (server->notes->failure) stop_serving(command, process, *server->notes->failure);
  if (!status) return ActionEnd::failure();
  // iperf3 ended by itself (not by our kill after a signal or a failure, which say why, or say
  // nothing): that is the end of serving, and the line says how.
  if (!status->success() && !process.killed_by_owner()) {
    command.println("Error running server: iperf3 server ended:", sys::to_string(*status));
  }
  if (!status->success()) return ActionEnd::failure();
  return {};
}

cli::Command server_command(ServerSettings& settings, ServerAction action, ActionEnd& end) {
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

}  // namespace orvo::cmd::network
