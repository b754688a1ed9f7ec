// iperf3's command lines, as the benchmarks run it.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace orvo::iperf {

// The program name looked up on PATH, also passed as the child's argv[0].
inline constexpr char kIperf3[] = "iperf3";

// The longest test iperf3 runs as asked, in seconds: it reads -t into a C int, and a larger value
// would wrap into another test length. Every program that hands iperf3 a duration refuses more.
inline constexpr std::uint64_t kMaxDurationSeconds = std::numeric_limits<int>::max();

// iperf3 -c HOST -p PORT -i 0.75 -J -R -t DURATION: one reverse-mode test, a report every 0.75 s.
[[nodiscard]] std::vector<std::string> client_arguments(const std::string& host, std::int64_t port,
                                                        std::uint64_t duration);

// iperf3 -s -J -p PORT --idle-timeout 10: a server writing one report per test, which gives up a
// test whose client has gone quiet for 10 s. Without `idle_timeout` (for an iperf3 that lacks the
// option) the last two words are left out.
[[nodiscard]] std::vector<std::string> server_arguments(std::int64_t port, bool idle_timeout);

// Whether the iperf3 at `path` takes --idle-timeout, learnt from its usage text (`iperf3 --help`,
// which every release writes to standard output with status 0). An iperf3 whose usage cannot be
// read is taken to have the option, which leaves its command line as it always was.
[[nodiscard]] bool takes_idle_timeout(const std::string& path);

}  // namespace orvo::iperf
