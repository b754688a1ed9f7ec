// One client test of iperf3, run to its end and read into statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "iperf/network_result.hpp"
#include "sys/signal_intake.hpp"

namespace orvo::iperf {

// How many seconds past its duration a client test may run before it is ended.
inline constexpr std::uint64_t kClientTimeLimitMargin = 30;

// The seconds after iperf3's start at which a test of `duration` seconds is ended: duration + 30;
// none for 0, iperf3's test without end.
[[nodiscard]] std::optional<std::uint64_t> client_time_limit(std::uint64_t duration);

// Runs one reverse-mode iperf3 test against the iperf3 server at host:port for `duration`
// seconds, with iperf3 found on PATH, and returns its statistics. Waits in one place for iperf3's
// report as it arrives, its end, the time limit and the signals that `signals` serves. iperf3's
// standard error is ours.
// iperf3 runs in a process group of its own, and every way out ends that group: once iperf3 has
// ended, what it started may hold its output for a second (kOutputGrace) before it is killed.
//
// A signal that `signals` serves ends the run at once: `signals.taken()` says which, and the error
// is only "interrupted", for the caller to end as that signal would.
//
// A report that carries an iperf3 error is no failure: the result holds "iperf3 error: <text>".
// Failures:
//   "failed to run iperf3 client: <cause>" when iperf3 cannot be found or started, or does not end
//     with status 0 ("exit status 1", "signal: killed"); when iperf3 also wrote a readable report
//     with an error text, the cause names it: "exit status 1 (iperf3 error: <text>)";
//   "failed to run iperf3 client: test did not end within <limit> s" past the time limit;
//   "failed to run iperf3 client: signalfd: <reason>" when the signals cannot be watched;
//   "failed to parse iperf3 output: <cause>" when its output is not exactly one readable report.
[[nodiscard]] Expected<NetworkResult> run_iperf3_client(const std::string& host, std::int64_t port,
                                                        std::uint64_t duration,
                                                        sys::SignalIntake& signals);

}  // namespace orvo::iperf
