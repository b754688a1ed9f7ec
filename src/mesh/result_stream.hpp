// The results that orvo-benchmark writes with --json, read back from a step's output as it comes:
// a server's port (digits, no line break) and then one object per test, back to back.
#pragma once

#include <boost/json/stream_parser.hpp>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "iperf/network_result.hpp"

namespace orvo::mesh {

// The most of a step's output held while no result is taken: a result is a few hundred bytes.
inline constexpr std::size_t kMaxHeldOutputBytes = std::size_t{1} << 20;

// Bytes in as they arrive; the port and whole results out as soon as their last byte is in.
class ResultStream {
 public:
  // With `port_first`, the stream begins with the port in decimal digits (a server's output).
  explicit ResultStream(bool port_first) : reading_port_(port_first) {}

  // Takes the next bytes. After the first failure (a port that is not one, an object that is not
  // a result, bytes that are not JSON, more than kMaxHeldOutputBytes fed since the results were
  // last all taken: "more than 1 MiB of output") the rest of the stream is ignored and failure()
  // says why.
  void feed(std::string_view bytes);

  // The port, once its digits are complete: a byte that is no digit has followed them, or no
  // further digit could make a port (above 6553), or end_port() has said so.
  [[nodiscard]] std::optional<int> port() const noexcept { return port_; }

  // Whether digits of the port have come that may go on in the next piece: the output may be
  // split anywhere on its way (srun relays it in the pieces it reads), and the server writes
  // nothing after its port until a test has run, so only a pause can end such digits.
  [[nodiscard]] bool port_pending() const noexcept {
    return reading_port_ && !port_digits_.empty() && !failure_;
  }

  // Takes the digits so far as the whole port, once the output has paused after them.
  void end_port();

  // Results read and not yet taken, oldest first.
  [[nodiscard]] bool has_result() const noexcept { return !results_.empty(); }
  [[nodiscard]] iperf::NetworkResult take_result();

  // Whether the stream ended at a boundary: nothing of an object or a port is pending.
  [[nodiscard]] bool at_boundary() const noexcept { return !reading_port_ && !in_object_; }

  [[nodiscard]] const std::optional<Error>& failure() const noexcept { return failure_; }

 private:
  void feed_port(std::string_view& bytes);
  void take_port();

  bool reading_port_;
  std::string port_digits_;
  std::optional<int> port_;
  boost::json::stream_parser parser_;
  bool in_object_ = false;
  std::deque<iperf::NetworkResult> results_;
  std::size_t held_bytes_ = 0;  // fed since results_ was last emptied
  std::optional<Error> failure_;
};

}  // namespace orvo::mesh
