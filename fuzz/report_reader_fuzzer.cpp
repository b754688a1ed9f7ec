// Fuzz target: iperf3 output read as one report and as a stream of reports, in arbitrary pieces;
// how the output is cut must never change what is read from it.
//
// Input: the output itself, then 8 bytes (little-endian) that seed the cut plan. An input shorter
// than 8 bytes is output only, with seed 0.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "iperf/report_reader.hpp"

namespace {

using orvo::fuzz::check;
using orvo::iperf::Iperf3Report;

constexpr std::size_t kSeedSize = 8;

// What a reader made of one report, with the doubles as bits so that equal means identical.
struct Outcome {
  bool ok = false;
  std::string error;  // the read's failure, or the report's own "error" field when ok
  std::vector<std::uint64_t> bandwidth;
  std::vector<std::uint64_t> rtt;

  bool operator==(const Outcome&) const = default;
};

std::vector<std::uint64_t> bits_of(const std::vector<double>& values) {
  std::vector<std::uint64_t> bits;
  bits.reserve(values.size());
  for (const double value : values) bits.push_back(std::bit_cast<std::uint64_t>(value));
  return bits;
}

Outcome outcome_of(const orvo::Expected<Iperf3Report>& read) {
  if (!read) return {.ok = false, .error = read.error().message(), .bandwidth = {}, .rtt = {}};
  return {.ok = true,
          .error = read->error_text,
          .bandwidth = bits_of(read->bandwidth_samples),
          .rtt = bits_of(read->rtt_samples)};
}

// Piece lengths drawn from a seed: mostly short pieces, which put a cut inside nearly every token,
// now and then an empty piece or a long one.
class CutPlan {
 public:
  explicit CutPlan(std::uint64_t seed) : state_(seed) {}

  std::vector<std::string_view> cut(std::string_view output) {
    std::vector<std::string_view> pieces;
    while (!output.empty()) {
      const std::size_t length = std::min(next_length(), output.size());
      pieces.push_back(output.substr(0, length));
      output.remove_prefix(length);
    }
    return pieces;
  }

 private:
  // splitmix64: a full-period generator with well-mixed output, so every seed gives a new plan.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  std::size_t next_length() {
    const std::uint64_t draw = next();
    const std::uint64_t size = draw >> 8;
    switch (draw & 0xFU) {
      case 0:
        return 0;
      case 1:
        return 1 + static_cast<std::size_t>(size % 4096);
      case 2:
      case 3:
        return 1 + static_cast<std::size_t>(size % 64);
      default:
        return 1 + static_cast<std::size_t>(size % 8);
    }
  }

  std::uint64_t state_;
};

Outcome read_report(const std::vector<std::string_view>& pieces) {
  orvo::iperf::ReportReader reader;
  for (const std::string_view piece : pieces) reader.feed(piece);
  return outcome_of(reader.finish());
}

std::vector<Outcome> read_stream(const std::vector<std::string_view>& pieces) {
  std::vector<Outcome> outcomes;
  orvo::iperf::ReportStreamReader reader(
      [&outcomes](orvo::Expected<Iperf3Report> read) { outcomes.push_back(outcome_of(read)); });
  for (const std::string_view piece : pieces) reader.feed(piece);
  reader.finish();
  return outcomes;
}

std::vector<std::string_view> byte_by_byte(std::string_view output) {
  std::vector<std::string_view> pieces;
  pieces.reserve(output.size());
  for (std::size_t i = 0; i < output.size(); ++i) pieces.push_back(output.substr(i, 1));
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::uint64_t seed = 0;
  std::string_view output = input;
  if (input.size() >= kSeedSize) {
    output = input.substr(0, input.size() - kSeedSize);
    for (std::size_t i = 0; i < kSeedSize; ++i) {
      seed |= std::uint64_t{data[output.size() + i]} << (8 * i);
    }
  }

  const std::vector<std::string_view> whole =
      output.empty() ? std::vector<std::string_view>{} : std::vector<std::string_view>{output};
  const std::vector<std::string_view> planned = CutPlan(seed).cut(output);
  const std::vector<std::string_view> bytes = byte_by_byte(output);

  const Outcome report = read_report(whole);
  check(read_report(planned) == report, "one report: the cut plan changed the outcome");
  check(read_report(bytes) == report, "one report: reading byte by byte changed the outcome");

  const std::vector<Outcome> stream = read_stream(whole);
  check(read_stream(planned) == stream, "stream: the cut plan changed the outcomes");
  check(read_stream(bytes) == stream, "stream: reading byte by byte changed the outcomes");

  // Output that reads as one report is a stream of exactly that one report.
  if (report.ok) {
    check(stream.size() == 1 && stream.front() == report,
          "a readable report read differently as a stream");
  }
  return 0;
}
