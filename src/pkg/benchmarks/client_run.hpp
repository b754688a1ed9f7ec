// One client test of iperf3, run to its end and read into statistics.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "pkg/benchmarks/network_result.hpp"

namespace orvo::benchmarks {

// Runs one reverse-mode iperf3 test against the iperf3 server at host:port for `duration`
// seconds, with iperf3 found on PATH, and returns its statistics. Blocks while the test runs; no
// time limit of its own. iperf3's standard error is ours; its report is read as it arrives.
//
// A report that carries an iperf3 error is no failure: the result holds "iperf3 error: <text>".
// Failures:
//   "failed to run iperf3 client: <cause>" when iperf3 cannot be found or started, or does not end
//     with status 0 ("exit status 1", "signal: killed"); when iperf3 also wrote a readable report
//     with an error text, the cause names it: "exit status 1 (iperf3 error: <text>)";
//   "failed to parse iperf3 output: <cause>" when its output is not exactly one readable report.
[[nodiscard]] Expected<NetworkResult> run_iperf3_client(const std::string& host, std::int64_t port,
                                                        std::uint64_t duration);

}  // namespace orvo::benchmarks
