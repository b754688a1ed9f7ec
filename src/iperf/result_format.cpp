// Formatting a NetworkResult for standard output.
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

struct NumberMember {
  std::string_view key;
  double NetworkResult::* field;
};

// The JSON members in the order of the record's fields.
constexpr std::array<NumberMember, 8> kNumberMembers{{
    {"min_bps", &NetworkResult::min_bps},
    {"max_bps", &NetworkResult::max_bps},
    {"avg_bps", &NetworkResult::avg_bps},
    {"stdev_bps", &NetworkResult::stdev_bps},
    {"min_ms", &NetworkResult::min_ms},
    {"max_ms", &NetworkResult::max_ms},
    {"avg_ms", &NetworkResult::avg_ms},
    {"jitter_ms", &NetworkResult::jitter_ms},
}};

std::string_view non_finite_name(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "+Inf" : "-Inf";
}

void append_member_start(std::string& out, std::string_view key) {
  out += "  ";
  json::append_string(out, key);
  out += ": ";
}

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
  if (!std::isfinite(value)) return std::string(non_finite_name(value));
  // The largest double has 309 integer digits; sign, point and two decimals fit easily.
  std::array<char, 320> buffer{};
  const int length = std::snprintf(buffer.data(), buffer.size(), "%.2f", value);
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

BandwidthUnit bandwidth_unit(double bps) {
  if (bps > 1e9) return {.divisor = 1000000000, .name = "Gbps"};
  return {.divisor = 1000000, .name = "Mbps"};
}

orvo::Expected<std::string> format_json(const NetworkResult& result) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < kNumberMembers.size(); ++i) {
    const NumberMember& member = kNumberMembers[i];
    const double value = result.*member.field;
    if (!std::isfinite(value)) {
      return orvo::fail("json: unsupported value: " + std::string(non_finite_name(value)));
    }
    append_member_start(out, member.key);
    json::append_number(out, value);
    const bool last = i + 1 == kNumberMembers.size() && result.error_text.empty();
    out += last ? "\n" : ",\n";
  }
  if (!result.error_text.empty()) {
    append_member_start(out, "error");
    json::append_string(out, result.error_text);
    out += '\n';
  }
  out += "}\n";
  return out;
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
