// iperf3's command lines, as the benchmarks run it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvo::benchmarks {

// The program name looked up on PATH, also passed as the child's argv[0].
inline constexpr char kIperf3[] = "iperf3";

// iperf3 -c HOST -p PORT -i 0.75 -J -R -t DURATION: one reverse-mode test, a report every 0.75 s.
[[nodiscard]] std::vector<std::string> client_arguments(const std::string& host, std::int64_t port,
                                                        std::uint64_t duration);

// iperf3 -s -J -p PORT --idle-timeout 10: a server writing one report per test.
[[nodiscard]] std::vector<std::string> server_arguments(std::int64_t port);

}  // namespace orvo::benchmarks
