// The server command: an iperf3 server whose every test's statistics are printed.
#pragma once

#include <functional>

#include "apps/benchmark/settings.hpp"
#include "cli/command.hpp"
#include "entry/process_exit.hpp"

namespace orvo::apps::benchmark::network {

// What the server command runs once its flags are parsed.
using ServerAction =
    std::function<entry::ActionEnd(cli::Command& command, const ServerSettings& settings)>;

// The product's action: runs iperf3 in server mode and prints every test's result until iperf3
// ends; ends with status 1 on any failure and on SIGINT or SIGTERM.
[[nodiscard]] entry::ActionEnd run_server(cli::Command& command, const ServerSettings& settings);

// The command running `action` over `settings`, without flags until define_server_flags() has
// run. `settings` must outlive the command.
// How the action ended goes to `end`, which must outlive the command too.
[[nodiscard]] cli::Command server_command(ServerSettings& settings, ServerAction action,
                                          entry::ActionEnd& end);

// Defines --json, --port and --no-print-port on `server`, bound to `settings`.
void define_server_flags(cli::Command& server, ServerSettings& settings);

}  // namespace orvo::apps::benchmark::network
