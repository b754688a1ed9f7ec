// Running iperf3 for the network benchmark, and printing its results.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "pkg/benchmarks/network_result.hpp"
#include "sys/channel.hpp"
#include "sys/child.hpp"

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

// The results of an iperf3 server, one per finished test, in the order iperf3 wrote them.
using ResultChannel = sys::Channel<NetworkResult>;

// A started iperf3 server.
struct NetworkServer {
  std::shared_ptr<sys::Child> process;  // shared with the signal task, which may kill it
  std::int64_t port = 0;                // the port iperf3 was given
  // Reads iperf3's output into the result channel; ends, closing the channel, when the output
  // ends. Join it to be sure that every result has been sent.
  std::jthread decoder{};
};

// Starts iperf3 in server mode on `port`, or on a free port when `port` is 0, and returns without
// waiting for it to listen. Every report iperf3 writes becomes a result on `results` the moment
// its last byte has been read: its statistics, or "iperf3 error: <text>", or "failed to decode
// iperf3 output: <why>" for output that is not a report (reading then resumes at the next report).
// SIGINT and SIGTERM are taken from then on: they kill iperf3 and end the process with status 1.
// Call on the main thread, before starting other threads. `results` must outlive the decoder.
// Failures: "failed to find available port: ...", "failed to get stdout pipe: ...",
// "failed to start iperf3 server: ..."; nothing has been started then.
[[nodiscard]] Expected<NetworkServer> NetworkServerStart(ResultChannel& results, std::int64_t port);

// How the wait for a listening iperf3 ended.
enum class Readiness {
  kListening,  // iperf3 holds a listening socket on the port
  kEnded,      // iperf3 ended before it listened
  kUnknown,    // /proc could not tell, or iperf3 did not listen within the time limit
};

// Waits, briefly and bounded (10 s), until `process` listens on TCP `port`, so that a client
// started the moment the port is announced finds a listener.
[[nodiscard]] Readiness wait_until_listening(const sys::Child& process, std::int64_t port);

// Writes `result` to standard output: the JSON object in one write when `jsonOutput`, else the
// error line when it carries an error, else the text lines (scaling its bandwidth fields in place).
// When the JSON form cannot hold a number it writes "Error encoding result to JSON: ..." instead
// and ends the process with status 1 at once. Failed writes are ignored.
void NetworkPrintResults(bool jsonOutput, NetworkResult& result);

}  // namespace orvo::benchmarks
