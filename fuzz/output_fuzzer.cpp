// Fuzz target: everything that writes what users read. The JSON writer as properties (every finite
// double reads back to itself; every string is valid JSON that reads back to its bytes with each
// invalid UTF-8 byte made U+FFFD), and the quoted form, the statistics and the result forms for
// any input.
//
// Input: any bytes, used whole as text and, 8 bytes at a time (little-endian), as doubles.
#include <bit>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "iperf/result_format.hpp"
#include "iperf/result_json.hpp"
#include "iperf/statistics.hpp"
#include "json/writer.hpp"
#include "text/quote.hpp"

namespace {

using orvo::fuzz::check;

// The length of the well-formed UTF-8 sequence at the front of `bytes`, or 0 when none starts
// there. Written from the table of well-formed byte sequences in the Unicode standard, apart from
// the decoder under test.
std::size_t well_formed_length(std::string_view bytes) {
  const auto at = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  struct Row {
    unsigned char lead_min, lead_max, length, second_min, second_max;
  };
  static constexpr Row kRows[] = {
      {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
      {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
      {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
  };
  for (const Row& row : kRows) {
    if (lead < row.lead_min || lead > row.lead_max) continue;
    if (bytes.size() < row.length) return 0;
    if (at(1) < row.second_min || at(1) > row.second_max) return 0;
    for (std::size_t i = 2; i < row.length; ++i) {
      if (at(i) < 0x80 || at(i) > 0xBF) return 0;
    }
    return row.length;
  }
  return 0;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t length = well_formed_length(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

// `bytes` with each byte that starts no well-formed sequence replaced by U+FFFD.
std::string with_replacements(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const std::size_t length = well_formed_length(bytes);
    out.append(length == 0 ? std::string_view("\xEF\xBF\xBD") : bytes.substr(0, length));
    bytes.remove_prefix(length == 0 ? 1 : length);
  }
  return out;
}

void check_number(double value) {
  if (!std::isfinite(value)) return;
  std::string text;
  orvo::json::append_number(text, value);
  char* end = nullptr;
  const double back = std::strtod(text.c_str(), &end);
  check(end == text.c_str() + text.size(), "a written number is not all number");
  // Zero of either sign is written "0"; every other value must come back bit for bit.
  check(value == 0 ? text == "0"
                   : std::bit_cast<std::uint64_t>(back) == std::bit_cast<std::uint64_t>(value),
        "a written number does not read back to the same double");
  boost::json::error_code ec;
  const boost::json::value parsed = boost::json::parse(text, ec);
  check(!ec && parsed.is_number(), "a written number is not a JSON number");
}

void check_string(std::string_view bytes) {
  std::string text;
  orvo::json::append_string(text, bytes);
  boost::json::error_code ec;
  // Strict parsing: a control byte, a bad escape or invalid UTF-8 in the text all fail it.
  const boost::json::value parsed = boost::json::parse(text, ec);
  check(!ec && parsed.is_string(), "a written string is not a valid JSON string");
  const boost::json::string& read = parsed.get_string();
  check(std::string_view(read.data(), read.size()) == with_replacements(bytes),
        "a written string does not read back to its bytes with U+FFFD for invalid ones");
  check(text.find_first_of("<>&") == std::string::npos, "a written string holds < > or &");
  check(text.find("\xE2\x80\xA8") == std::string::npos &&
            text.find("\xE2\x80\xA9") == std::string::npos,
        "a written string holds U+2028 or U+2029 unescaped");
}

bool has_control_byte(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

void check_quoted(std::string_view quoted, char delimiter) {
  check(quoted.size() >= 2 && quoted.front() == delimiter && quoted.back() == delimiter,
        "a quoted form is not between its delimiters");
  check(is_valid_utf8(quoted), "a quoted form is not valid UTF-8");
  check(!has_control_byte(quoted), "a quoted form holds a control byte");
}

void check_quoting(std::string_view bytes, const std::vector<std::uint32_t>& runes) {
  check_quoted(orvo::text::quote(bytes), '"');
  for (const char byte : bytes) {
    check_quoted(orvo::text::quote_rune(static_cast<unsigned char>(byte)), '\'');
  }
  for (const std::uint32_t rune : runes) check_quoted(orvo::text::quote_rune(rune), '\'');
}

bool all_finite(const orvo::iperf::NetworkResult& result) {
  for (const double value : {result.min_bps, result.max_bps, result.avg_bps, result.stdev_bps,
                             result.min_ms, result.max_ms, result.avg_ms, result.jitter_ms}) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

void check_result_forms(orvo::iperf::NetworkResult result) {
  const orvo::Expected<std::string> json = orvo::iperf::format_json(result);
  check(json.has_value() == all_finite(result), "the JSON form failed other than on Inf or NaN");
  if (json) {
    boost::json::error_code ec;
    const boost::json::value parsed = boost::json::parse(*json, ec);
    check(!ec && parsed.is_object(), "the JSON form is not a JSON object");
    check(parsed.get_object().size() == (result.error_text.empty() ? 8U : 9U),
          "the JSON form does not hold its members");
  } else {
    (void)orvo::iperf::format_json_failure_line(json.error());
  }
  const std::string text = orvo::iperf::format_text(result);
  check(!text.empty() && text.back() == '\n', "the text form does not end its last line");
  (void)orvo::iperf::format_error_line(result.error_text);
}

void check_statistics(std::string_view text, const std::vector<double>& samples) {
  (void)orvo::iperf::bandwidth_stats(samples);
  (void)orvo::iperf::latency_stats(samples);

  orvo::iperf::Iperf3Report report;
  report.bandwidth_samples = samples;
  report.rtt_samples.assign(samples.rbegin(), samples.rend());
  check_result_forms(orvo::iperf::analyze_report(report));

  report.error_text = std::string(text);
  const orvo::iperf::NetworkResult failed = orvo::iperf::analyze_report(report);
  if (!text.empty()) {
    check(failed.error_text == "iperf3 error: " + report.error_text && failed.min_bps == 0 &&
              failed.max_bps == 0 && failed.avg_bps == 0 && failed.stdev_bps == 0 &&
              failed.min_ms == 0 && failed.max_ms == 0 && failed.avg_ms == 0 &&
              failed.jitter_ms == 0,
          "a reported error did not give the error result");
  }
  check_result_forms(failed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<double> doubles;
  std::vector<std::uint32_t> runes;
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, data + at, sizeof bits);
    doubles.push_back(std::bit_cast<double>(bits));
    runes.push_back(static_cast<std::uint32_t>(bits));
    runes.push_back(static_cast<std::uint32_t>(bits >> 32));
  }
  // The text read as a number too, so that decimal seeds such as "1e21" reach the writer as such.
  const std::string terminated(text);
  doubles.push_back(std::strtod(terminated.c_str(), nullptr));

  for (const double value : doubles) check_number(value);
  check_string(text);
  check_quoting(text, runes);
  check_statistics(text, doubles);
  return 0;
}
