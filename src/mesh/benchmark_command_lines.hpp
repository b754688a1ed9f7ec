// orvo-benchmark's command lines as the mesh runs them on the nodes. The mesh knows what goes into
// them, not how orvo-benchmark spells its flags: orvo-mesh's program fills these in with the
// builders that live beside those flags' definitions
// (src/apps/benchmark/network/command_lines.hpp), so a renamed flag cannot leave the mesh behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvo::mesh {

struct BenchmarkCommandLines {
  // The server of a node, orvo-benchmark at `program`, listening on `port` (0: a free one of its
  // choice): its port announced first, then each test's result as a JSON object.
  std::function<std::vector<std::string>(const std::string& program, std::uint16_t port)> server;
  // One client test against `host`:`port` for `duration` seconds, its result as a JSON object.
  std::function<std::vector<std::string>(const std::string& program, const std::string& host,
                                         std::int64_t port, std::uint64_t duration)>
      client;
};

}  // namespace orvo::mesh
