// What the client's and the server's flags fill: plain values that the command tree owns and
// hands to the command's action.
#pragma once

#include <cstdint>
#include <string>

namespace orvo::apps::benchmark {

// The client command's flags, at their defaults until the arguments are parsed.
struct ClientSettings {
  std::string host = "localhost";
  std::int64_t port = 0;
  std::uint64_t duration = 5;  // seconds
  bool json_output = false;
};

// The server command's flags, at their defaults until the arguments are parsed.
struct ServerSettings {
  std::int64_t port = 0;  // 0: a free port
  bool json_output = false;
  bool no_print_port = false;
};

}  // namespace orvo::apps::benchmark
