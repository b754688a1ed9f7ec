// The client command: one network benchmark against a running iperf3 server.
#pragma once

#include <functional>

#include "apps/benchmark/settings.hpp"
#include "cli/command.hpp"
#include "entry/process_exit.hpp"

namespace orvo::apps::benchmark::network {

// What the client command runs once its flags are parsed.
using ClientAction =
    std::function<entry::ActionEnd(cli::Command& command, const ClientSettings& settings)>;

// The product's action: checks the settings, runs the benchmark and prints its result; ends with
// status 1 on any failure, and as the signal does on SIGINT or SIGTERM once iperf3 has been ended.
[[nodiscard]] entry::ActionEnd run_client(cli::Command& command, const ClientSettings& settings);

// The command running `action` over `settings`, without flags until define_client_flags() has
// run. `settings` must outlive the command.
// How the action ended goes to `end`, which must outlive the command too.
[[nodiscard]] cli::Command client_command(ClientSettings& settings, ClientAction action,
                                          entry::ActionEnd& end);

// Defines --host, --port, --duration and --json on `client`, bound to `settings`.
void define_client_flags(cli::Command& client, ClientSettings& settings);

}  // namespace orvo::apps::benchmark::network
