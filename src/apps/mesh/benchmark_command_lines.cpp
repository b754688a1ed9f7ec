// orvo-benchmark's settings for the mesh's steps, as command lines.
#include "apps/mesh/benchmark_command_lines.hpp"

#include "apps/benchmark/network/command_lines.hpp"
#include "apps/benchmark/settings.hpp"

namespace orvo::apps::mesh {

orvo::mesh::BenchmarkCommandLines benchmark_command_lines() {
  // Both builders fix json_output to true; every other setting stays at the default of
  // ServerSettings or ClientSettings.
  return {.server =
              [](const std::string& program, std::uint16_t port) {
                // The uint16_t port widens into the settings' int64; a port of 0 is left off the
                // line, and no_print_port stays false, so the server announces its port.
                return benchmark::network::server_command_line(program,
                                                               {.port = port, .json_output = true});
              },
          .client =
              [](const std::string& program, const std::string& host, std::int64_t port,
                 std::uint64_t duration) {
                // host, port and duration pass through unchanged, so each client line always
                // carries -H, -p, -d and -j.
                return benchmark::network::client_command_line(
                    program,
                    {.host = host, .port = port, .duration = duration, .json_output = true});
              }};
}

}  // namespace orvo::apps::mesh
