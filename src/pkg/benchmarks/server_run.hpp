// iperf3 in server mode: starting it, decoding its reports as they end, waiting for it to listen,
// and starting again on another port when the one chosen for it was taken meanwhile.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "base/error.hpp"
#include "pkg/benchmarks/network_result.hpp"
#include "pkg/benchmarks/signal_shutdown.hpp"
#include "sys/channel.hpp"
#include "sys/child.hpp"
#include "sys/relay.hpp"

namespace orvo::benchmarks {

// The results of an iperf3 server, one per finished test, in the order iperf3 wrote them.
using ResultChannel = sys::Channel<NetworkResult>;

// How many times iperf3 is started on a port chosen for it, when another process takes the port
// between the search and iperf3's bind: the first start and up to three more.
inline constexpr int kStartsOnChosenPorts = 4;

// How the wait for a listening iperf3 ended.
enum class Readiness {
  kListening,  // iperf3 holds a listening socket on the port
  kEnded,      // iperf3 ended before it listened
  kUnknown,    // /proc could not tell, or iperf3 did not listen within the time limit
};

// What the decoding task learns besides the results; only that task writes it.
struct DecoderNotes {
  // Whether the first result it sent came from a report saying that the port was taken. Written
  // before that result is sent, never after: read it once that result has been received.
  bool first_port_taken = false;
  // Set when it could not go on (it ran out of memory; iperf3 has been killed then). Read it only
  // after joining the decoder.
  std::optional<Error> failure;
};

// A started iperf3 server that listens, or ended, or could not be seen to listen (`readiness`).
// Destroying it joins the decoding task, then the signal thread, then kills iperf3 unless it has
// been waited for.
struct Iperf3Server {
  std::shared_ptr<sys::Child> process;  // shared with the signal thread, which may kill it
  std::int64_t port = 0;                // the port iperf3 was given
  bool idle_timeout = true;  // iperf3 was given --idle-timeout (not all releases take it)
  Readiness readiness = Readiness::kUnknown;
  SignalShutdown shutdown;
  // iperf3's standard error when it goes through a pipe (only on a chosen port that could still be
  // given up), held unread until pass_stderr(); else empty, iperf3 writing to ours.
  sys::Relay stderr_relay;
  std::unique_ptr<ResultChannel> results;  // owned here: the decoder sends to it
  std::deque<NetworkResult> held{};        // results taken off the channel while deciding
  std::unique_ptr<DecoderNotes> notes;
  // Reads iperf3's output into the result channel; ends, closing the channel, when the output
  // ends. Join it to be sure that every result has been sent.
  std::jthread decoder{};

  // The next result in iperf3's order, waiting for it: nullopt once there are no more. Call it
  // from one thread.
  [[nodiscard]] std::optional<NetworkResult> next_result();

  // Lets iperf3's standard error through to ours from now on, what it wrote so far first. Call
  // it once the start is kept, before anything could wait for iperf3 to write more. Fails with
  // "failed to start a thread: <reason>".
  [[nodiscard]] Expected<void> pass_stderr();
};

// Starts iperf3 in server mode on `port`, or on a free port when `port` is 0, and waits until it
// listens (see wait_until_listening). Every report iperf3 writes becomes a result the moment its
// last byte has been read: its statistics, or "iperf3 error: <text>", or "failed to decode iperf3
// output: <why>" for output that is not a report (reading then resumes at the next report).
// SIGINT and SIGTERM are taken from the first start of iperf3 on: they kill iperf3 and call
// `on_signal`, which must end the process (see SignalShutdown). Call on the main thread, before
// starting other threads.
//
// On a port chosen here, an iperf3 that ends before it listens, reporting only that the port was
// taken (another process bound it after the search), is given up without a trace and started
// again on another port, up to kStartsOnChosenPorts starts in all; iperf3's usage is read once.
// Such a start's standard error is held, so call pass_stderr() on the server returned.
//
// Failures: "failed to find available port: ...", "failed to get stdout pipe: ...",
// "failed to get stderr pipe: ...", "failed to start iperf3 server: ..."; nothing is left running
// then.
[[nodiscard]] Expected<Iperf3Server> start_iperf3_server(
    std::int64_t port, const SignalShutdown::EndProcess& on_signal);

// Waits, briefly and bounded (10 s), until `process` listens on TCP `port`, so that a client
// started the moment the port is announced finds a listener. Safe beside wait() and kill() on
// other threads.
[[nodiscard]] Readiness wait_until_listening(const sys::Child& process, std::int64_t port);

}  // namespace orvo::benchmarks
