// iperf3 in server mode on one event loop: starting it, waiting for it to listen, starting again
// on another port when the one chosen for it was taken meanwhile, and printing a result for every
// report it writes, until iperf3 ends, a signal comes, or a result cannot be delivered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "sys/signal_intake.hpp"

namespace orvo::iperf {

// How many times iperf3 is started on a port chosen for it, when another process takes the port
// between the search and iperf3's bind: the first start and up to three more.
inline constexpr int kStartsOnChosenPorts = 4;

// How long iperf3 is given to listen before its port is announced all the same.
inline constexpr int kReadinessLimitSeconds = 10;

struct ServerOptions {
  std::int64_t port = 0;  // 0: a free port is chosen
  bool json_output = false;
  bool print_port = true;
};

// How serving ended: the exit status and, when one is due, the line's prefix and cause for
// standard error ("Error starting server:", "Error running server:").
struct ServerOutcome {
  int status = 0;
  std::string prefix;
  std::optional<Error> error;
};

// Runs iperf3 in server mode and serves until it ends. Waits in one place for iperf3's output,
// its end, the signals that `signals` serves (SIGINT and SIGTERM), standard output and error while
// a write is pending, and the readiness steps.
//
// The port (unless !print_port) comes once iperf3 listens, once a result of it comes (which shows
// that it listened, unless the report says that it could not), or after kReadinessLimitSeconds,
// and always before the first result; not when iperf3 ended before it listened and wrote no such
// result. Every report becomes a result the moment its last byte has been read: its statistics,
// "iperf3 error: <text>", or "failed to decode iperf3 output: <why>". Writes that would block wait
// for the output to take them; meanwhile iperf3's output is not read, so that iperf3 waits too;
// the same holds for what iperf3 writes to standard error, which is passed on to ours. For an
// iperf3 without --idle-timeout a warning line goes to standard error, before what iperf3 wrote
// there while it started.
//
// iperf3 runs in a process group of its own; every end kills the group and reaps what is ours of
// it. On a served signal nothing more is printed and the status is 1. When iperf3 ends by
// itself without success, every result is printed first and the outcome is "Error running
// server: iperf3 server ended: <how>". On a port chosen here, an iperf3 that ends before it
// listens reporting only that the port was taken is started again on another port.
[[nodiscard]] ServerOutcome serve(const ServerOptions& options, sys::SignalIntake& signals);

}  // namespace orvo::iperf
