// The results that orvo-benchmark writes with --json, read back from a step's output as it comes:
// a server's port (digits, no line break) and then one object per test, back to back.
#pragma once

#include <boost/json/stream_parser.hpp>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "iperf/network_result.hpp"

namespace orvo::mesh {

// Bytes in as they arrive; the port and whole results out as soon as their last byte is in.
class ResultStream {
 public:
  // With `port_first`, the stream begins with the port in decimal digits (a server's output).
  explicit ResultStream(bool port_first) : reading_port_(port_first) {}

  // Takes the next bytes. After the first failure (a port that is not one, an object that is not
  // a result, bytes that are not JSON) the rest of the stream is ignored and failure() says why.
  void feed(std::string_view bytes);

  // The port: the digits that the first piece of output begins with.
  [[nodiscard]] std::optional<int> port() const noexcept { return port_; }

  // Results read and not yet taken, oldest first.
  [[nodiscard]] bool has_result() const noexcept { return !results_.empty(); }
  [[nodiscard]] iperf::NetworkResult take_result();

  // Whether the stream ended at a boundary: nothing of an object or a port is pending.
  [[nodiscard]] bool at_boundary() const noexcept { return !reading_port_ && !in_object_; }

  [[nodiscard]] const std::optional<Error>& failure() const noexcept { return failure_; }

 private:
  void feed_port(std::string_view& bytes);

  bool reading_port_;
  std::string port_digits_;
  std::optional<int> port_;
  boost::json::stream_parser parser_;
  bool in_object_ = false;
  std::deque<iperf::NetworkResult> results_;
  std::optional<Error> failure_;
};

}  // namespace orvo::mesh
