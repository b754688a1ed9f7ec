// Reading orvo-benchmark's JSON results back.
#include "mesh/result_stream.hpp"

#include <boost/json/value.hpp>
#include <charconv>
#include <utility>

#include "iperf/result_json.hpp"
#include "sys/tcp.hpp"

namespace orvo::mesh {
namespace {

// How many digits sys::kMaxPort has: no port is longer.
constexpr std::size_t kMaxPortDigits = [] {
  std::size_t digits = 0;
  for (int rest = sys::kMaxPort; rest > 0; rest /= 10) ++digits;
  return digits;
}();

}  // namespace

iperf::NetworkResult ResultStream::take_result() {
  iperf::NetworkResult result = std::move(results_.front());
  results_.pop_front();
  if (results_.empty()) held_bytes_ = 0;
  return result;
}

void ResultStream::feed_port(std::string_view& bytes) {
  std::size_t digits = 0;
  while (digits < bytes.size() && bytes[digits] >= '0' && bytes[digits] <= '9') ++digits;
  port_digits_.append(bytes.substr(0, digits));
  bytes.remove_prefix(digits);
  int port = 0;
  std::from_chars(port_digits_.data(), port_digits_.data() + port_digits_.size(), port);
  // The digits end at the first byte that is none, or where one more would make no port.
  const bool complete =
      !bytes.empty() || port_digits_.size() >= kMaxPortDigits || port > sys::kMaxPort / 10;
  if (complete) take_port();
}

void ResultStream::take_port() {
  int port = 0;
  std::from_chars(port_digits_.data(), port_digits_.data() + port_digits_.size(), port);
  if (port_digits_.size() > kMaxPortDigits || port < 1 || port > sys::kMaxPort) {
    failure_ = Error("the port is not a number from 1 to " + std::to_string(sys::kMaxPort));
    return;
  }
  port_ = port;
  reading_port_ = false;
}

void ResultStream::end_port() {
  if (port_pending()) take_port();
}

void ResultStream::feed(std::string_view bytes) {
  if (failure_) return;
  // Bounded before the parser holds any of it: a step that writes without end fails, whatever
  // it writes.
  held_bytes_ += bytes.size();
  if (held_bytes_ > kMaxHeldOutputBytes) {
    failure_ = Error("more than " + std::to_string(kMaxHeldOutputBytes >> 20) + " MiB of output");
    return;
  }
  if (reading_port_) {
    feed_port(bytes);
    if (failure_ || reading_port_) return;
  }
  while (!bytes.empty()) {
    if (!in_object_) {
      // White space between objects, as the text of a line break, is no object.
      const std::size_t start = bytes.find_first_not_of(" \t\r\n");
      if (start == std::string_view::npos) return;
      bytes.remove_prefix(start);
      in_object_ = true;
    }
    boost::system::error_code failed;
    const std::size_t used = parser_.write_some(bytes.data(), bytes.size(), failed);
    if (failed) {
      failure_ = Error("not JSON: " + failed.message());
      return;
    }
    bytes.remove_prefix(used);
    if (!parser_.done()) return;
    Expected<iperf::NetworkResult> result = iperf::result_from_json(parser_.release());
    parser_.reset();
    in_object_ = false;
    if (!result) {
      failure_ = std::move(result.error());
      return;
    }
    results_.push_back(std::move(*result));
  }
}

}  // namespace orvo::mesh
