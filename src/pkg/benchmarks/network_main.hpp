// Running iperf3 for the network benchmark, and printing its results.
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
[[nodiscard]] Expected<NetworkResult> NetworkClient(const std::string& host, std::int64_t port,
                                                    std::uint64_t duration);

// Writes `result` to standard output: the JSON object in one write when `jsonOutput`, else the
// error line when it carries an error, else the text lines (scaling its bandwidth fields in place).
// When the JSON form cannot hold a number it writes "Error encoding result to JSON: ..." instead
// and ends the process with status 1 at once. Failed writes are ignored.
void NetworkPrintResults(bool jsonOutput, NetworkResult& result);

}  // namespace orvo::benchmarks
