// Reading iperf3's JSON reports as its output arrives, without ever holding a report's text whole.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "iperf/iperf3_report.hpp"

namespace orvo::iperf {

// The most bytes of any one string or number that reading keeps, so that memory is bounded by the
// number of samples whatever one token holds. An "error" text longer than this is cut at the last
// whole character within it and ends in "... [N more bytes]", N being the bytes left out; a longer
// number fails the report as a number beyond a double's range does. Keys that name no field, and
// values that fill none, are not kept at all.
inline constexpr std::size_t kMaxTokenBytes = 64 * 1024;

// How a report's keys are read, at every depth: a key names a field by its exact name or else
// regardless of letter case; other keys are skipped whatever they hold; null leaves a field as it
// was; a repeated key replaces what the earlier one gave. A value of the wrong JSON type, or a
// number beyond a double's range or longer than kMaxTokenBytes, fails the report, e.g.
//   cannot read string into field intervals.streams.rtt of type double
//   cannot read number 1e400 into field intervals.streams.rtt of type double
// A number is quoted whole up to 64 bytes, else by its first 64 followed by "... [N more bytes]".
// A failed read is described in JSON's usual words: "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", "invalid character 'x' after top-level
// value".

// iperf3's output of one client test: exactly one report, white space around it allowed.
class ReportReader {
 public:
  ReportReader();
  ~ReportReader();
  ReportReader(ReportReader&&) noexcept;
  ReportReader& operator=(ReportReader&&) noexcept;

  // The next bytes of the output, in any pieces.
  void feed(std::string_view bytes);

  // The output has ended: the report, or why the output is not one readable report.
  [[nodiscard]] Expected<Iperf3Report> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// iperf3's output in server mode: one report after another, at most white space between them.
// Each report is handed to the sink as soon as its closing brace has been read. A report that
// cannot be read is handed on as its error ("unexpected EOF" when the output ends inside one);
// after a syntax error reading resumes at the next line that begins with "{". Every object is a
// report; of a run of other top-level values between them only the first failure is handed on.
class ReportStreamReader {
 public:
  using Sink = std::function<void(Expected<Iperf3Report>)>;

  explicit ReportStreamReader(Sink sink);
  ~ReportStreamReader();
  ReportStreamReader(ReportStreamReader&&) noexcept;
  ReportStreamReader& operator=(ReportStreamReader&&) noexcept;

  void feed(std::string_view bytes);

  // The output has ended; a report cut short is handed on as "unexpected EOF".
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo::iperf
