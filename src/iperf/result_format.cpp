// Formatting a NetworkResult as text for standard output.
#include "iperf/result_format.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "json/writer.hpp"
#include "text/quote.hpp"

namespace orvo::iperf {
namespace {

std::string min_avg_max_line(double min, double avg, double max, std::string_view unit) {
  std::string line = "   Min/Avg/Max: ";
  line += two_decimals(min);
  line += '/';
  line += two_decimals(avg);
  line += '/';
  line += two_decimals(max);
  line += ' ';
  line += unit;
  line += '\n';
  return line;
}

std::string labelled_line(std::string_view label, double value, std::string_view unit) {
  std::string line = "   ";
  line += label;
  line += ": ";
  line += two_decimals(value);
  line += ' ';
  line += unit;
  line += '\n';
  return line;
}

}  // namespace

// "%.2f": glibc rounds the exact binary value, ties to even, which is the rounding we promise
// (0.125 -> "0.12"). glibc writes "inf", so infinities and NaN are named by hand.
std::string two_decimals(double value) {
  if (!std::isfinite(value)) return std::string(json::non_finite_name(value));
  // The largest double has 309 integer digits; sign, point and two decimals fit easily.
  std::array<char, 320> buffer{};
  const int length = std::snprintf(buffer.data(), buffer.size(), "%.2f", value);
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

BandwidthUnit bandwidth_unit(double bps) {
  if (bps > 1e9) return {.divisor = 1000000000, .name = "Gbps"};
  return {.divisor = 1000000, .name = "Mbps"};
}

std::string format_text(const NetworkResult& result) {
  // The unit follows the unscaled mean, so it is chosen before anything is divided.
  const BandwidthUnit unit = bandwidth_unit(result.avg_bps);
  const double min_bps = result.min_bps / unit.divisor;
  const double avg_bps = result.avg_bps / unit.divisor;
  const double max_bps = result.max_bps / unit.divisor;
  const double stdev_bps = result.stdev_bps / unit.divisor;

  std::string text = "Bandwidth:\n";
  text += min_avg_max_line(min_bps, avg_bps, max_bps, unit.name);
  text += labelled_line("Stdev", stdev_bps, unit.name);
  // No round-trip sample at all leaves these three at zero; jitter alone does not count.
  if (result.avg_ms == 0 && result.min_ms == 0 && result.max_ms == 0) return text;
  text += "Latency (approx.):\n";
  text += min_avg_max_line(result.min_ms, result.avg_ms, result.max_ms, "ms");
  text += labelled_line("Jitter", result.jitter_ms, "ms");
  return text;
}

std::string format_error_line(std::string_view error_text) {
  std::string line = "Error: ";
  line += text::escape_controls(error_text);
  line += '\n';
  return line;
}

std::string format_json_failure_line(const orvo::Error& error) {
  return "Error encoding result to JSON: " + error.message() + "\n";
}

}  // namespace orvo::iperf
