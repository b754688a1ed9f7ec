// iperf3 in server mode: starting it, decoding its reports as they end, and waiting for it to
// listen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "base/error.hpp"
#include "pkg/benchmarks/network_result.hpp"
#include "pkg/benchmarks/signal_shutdown.hpp"
#include "sys/channel.hpp"
#include "sys/child.hpp"

namespace orvo::benchmarks {

// The results of an iperf3 server, one per finished test, in the order iperf3 wrote them.
using ResultChannel = sys::Channel<NetworkResult>;

// A started iperf3 server. Destroying it joins the decoding task, then the signal thread, then
// kills iperf3 unless it has been waited for.
struct Iperf3Server {
  std::shared_ptr<sys::Child> process;  // shared with the signal thread, which may kill it
  std::int64_t port = 0;                // the port iperf3 was given
  bool idle_timeout = true;  // iperf3 was given --idle-timeout (not all releases take it)
  SignalShutdown shutdown;
  // Set by the decoder when it could not go on (it ran out of memory; iperf3 has been killed
  // then). Read it only after joining the decoder.
  std::unique_ptr<std::optional<Error>> decode_failure;
  // Reads iperf3's output into the result channel; ends, closing the channel, when the output
  // ends. Join it to be sure that every result has been sent.
  std::jthread decoder{};
};

// Starts iperf3 in server mode on `port`, or on a free port when `port` is 0, and returns without
// waiting for it to listen. Every report iperf3 writes becomes a result on `results` the moment
// its last byte has been read: its statistics, or "iperf3 error: <text>", or "failed to decode
// iperf3 output: <why>" for output that is not a report (reading then resumes at the next report).
// SIGINT and SIGTERM are taken from then on: they kill iperf3 and call `on_signal`, which must end
// the process (see SignalShutdown). Call on the main thread, before starting other threads.
// `results` must outlive the decoder.
// Failures: "failed to find available port: ...", "failed to get stdout pipe: ...",
// "failed to start iperf3 server: ..."; nothing is left running then.
[[nodiscard]] Expected<Iperf3Server> start_iperf3_server(ResultChannel& results, std::int64_t port,
                                                         SignalShutdown::EndProcess on_signal);

// How the wait for a listening iperf3 ended.
enum class Readiness {
  kListening,  // iperf3 holds a listening socket on the port
  kEnded,      // iperf3 ended before it listened
  kUnknown,    // /proc could not tell, or iperf3 did not listen within the time limit
};

// Waits, briefly and bounded (10 s), until `process` listens on TCP `port`, so that a client
// started the moment the port is announced finds a listener. Safe beside wait() and kill() on
// other threads.
[[nodiscard]] Readiness wait_until_listening(const sys::Child& process, std::int64_t port);

}  // namespace orvo::benchmarks
