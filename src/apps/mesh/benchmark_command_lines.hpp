// The command lines orvo-mesh runs orvo-benchmark with, built by orvo-benchmark's own builders.
#pragma once

#include "mesh/benchmark_command_lines.hpp"

namespace orvo::apps::mesh {

// The server with --json and its port announced, on a free port; each client with --host,
// --port, --duration and --json: network::server_command_line and client_command_line
// (src/apps/benchmark/network/command_lines.hpp) over the settings the mesh needs.
[[nodiscard]] orvo::mesh::BenchmarkCommandLines benchmark_command_lines();

}  // namespace orvo::apps::mesh
