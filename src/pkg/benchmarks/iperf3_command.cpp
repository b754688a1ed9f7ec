// iperf3's command lines.
#include "pkg/benchmarks/iperf3_command.hpp"

namespace orvo::benchmarks {

std::vector<std::string> client_arguments(const std::string& host, std::int64_t port,
                                          std::uint64_t duration) {
  // Port and duration become decimal text; -R makes the server send and this client receive, and
  // -J gives the single JSON report that the caller's reader parses.
  return {kIperf3, "-c", host, "-p", std::to_string(port),    "-i",
          "0.75",  "-J", "-R", "-t", std::to_string(duration)};
}

std::vector<std::string> server_arguments(std::int64_t port) {
  return {kIperf3, "-s", "-J", "-p", std::to_string(port), "--idle-timeout", "10"};
}

}  // namespace orvo::benchmarks
