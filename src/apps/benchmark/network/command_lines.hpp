// The names of the network commands and of their flags, which the flags' definitions (client.cpp,
// server.cpp) use, and the command lines built from the same names, for a program that runs
// orvo-benchmark (orvo-mesh on every node): the two cannot drift apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apps/benchmark/settings.hpp"

namespace orvo::apps::benchmark::network {

// A flag's long name and its one-letter shorthand.
struct FlagName {
  const char* name;
  char shorthand;
};

inline constexpr std::string_view kNetworkCommandName = "network";
inline constexpr std::string_view kClientCommandName = "client";
inline constexpr std::string_view kServerCommandName = "server";

// The client command's flags.
inline constexpr FlagName kClientHostFlag{"host", 'H'};
inline constexpr FlagName kClientPortFlag{"port", 'p'};
inline constexpr FlagName kClientDurationFlag{"duration", 'd'};
inline constexpr FlagName kClientJsonFlag{"json", 'j'};

// The server command's flags.
inline constexpr FlagName kServerJsonFlag{"json", 'j'};
inline constexpr FlagName kServerPortFlag{"port", 'p'};
inline constexpr FlagName kServerNoPrintPortFlag{"no-print-port", 'n'};

// `program` network client -H HOST -p PORT -d DURATION, and -j when json_output is set: the
// command line whose parse hands the client's action these settings. The words are passed as they
// are (an argument vector, never a shell string).
[[nodiscard]] std::vector<std::string> client_command_line(const std::string& program,
                                                           const ClientSettings& settings);

// `program` network server, then -j, -p PORT and -n as the settings differ from the defaults: the
// command line whose parse hands the server's action these settings.
[[nodiscard]] std::vector<std::string> server_command_line(const std::string& program,
                                                           const ServerSettings& settings);

}  // namespace orvo::apps::benchmark::network
