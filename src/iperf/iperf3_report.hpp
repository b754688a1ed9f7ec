// What the benchmarks read of an iperf3 JSON report.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::iperf {

// One entry of an interval's "streams" list.
struct Iperf3Stream {
  double bits_per_second = 0;  // "bits_per_second"
  double rtt = 0;              // "rtt", as iperf3 reports it (microseconds on Linux); 0 when absent
};

// What iperf3 reports when another socket holds the port it was to listen on (every release from
// 3.9 to 3.22 in these words; 3.9 then repeats the key with "exiting").
inline constexpr std::string_view kPortTakenError =
    "error - unable to start listener for connections: Address already in use";

// How every error of iperf3 that could not listen begins (the port taken, a port it may not bind,
// an address it does not have), in every release from 3.9 to 3.22.
inline constexpr std::string_view kListenFailedPrefix =
    "error - unable to start listener for connections";
static_assert(kPortTakenError.starts_with(kListenFailedPrefix));

// One report, reduced to what the statistics need: its error text and the samples of every stream
// entry of every interval, in report order. A report of hundreds of megabytes thus costs only its
// samples: the intervals themselves are not kept.
struct Iperf3Report {
  std::string error_text{};               // "error": non-empty when the test failed
  bool port_taken = false;                // one of its "error" values is kPortTakenError
  bool listen_failed = false;             // one of them begins with kListenFailedPrefix
  std::vector<double> bandwidth_samples;  // the positive bits_per_second values
  std::vector<double> rtt_samples;        // the positive rtt values

  // Takes the next "error" value: a repeated one replaces the text, but any of them may be the
  // one that says the port was taken.
  void add_error(std::string text) {
    port_taken = port_taken || text == kPortTakenError;
    listen_failed = listen_failed || text.starts_with(kListenFailedPrefix);
    error_text = std::move(text);
  }

  // Takes the next stream entry. Zero or negative values are no samples: a receiving stream
  // reports no rtt, which reads as 0. The two tests are independent.
  void add_stream(const Iperf3Stream& stream) {
    if (stream.bits_per_second > 0) bandwidth_samples.push_back(stream.bits_per_second);
    if (stream.rtt > 0) rtt_samples.push_back(stream.rtt);
  }
};

}  // namespace orvo::iperf
