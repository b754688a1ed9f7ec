// Reading the verdict's flags.
#include "mesh/verdict_settings.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>

#include "text/quote.hpp"

namespace orvo::mesh {
namespace {

// The whole of `text` as a finite decimal number; none for anything else. from_chars takes no
// sign but "-" and no "inf" or hex unless asked, so only a plain decimal (with an exponent) is
// read.
std::optional<double> decimal(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  // from_chars stops at the first character it cannot use, so the stop != end test below refuses
  // trailing text: "9.5x" or "9.5 " gives none.
  const auto [stop, failure] = std::from_chars(text.data(), end, value);
  // An exponent out of range, such as "1e400", sets failure; isfinite refuses any infinity or NaN
  // that from_chars does read.
  if (failure != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Only 'k' is taken in both cases, so in "800m" the 'm' stays in the number, and decimal then
// fails.
std::optional<double> si_multiplier(char prefix) {
  switch (prefix) {
    case 'k':
    case 'K':
      return 1e3;
    case 'M':
      return 1e6;
    case 'G':
      return 1e9;
    case 'T':
      return 1e12;
    default:
      return std::nullopt;
  }
}

Error refusal(std::string_view flag, std::string_view what, std::string_view text) {
  return Error(std::string(flag) + " must be " + std::string(what) + ", not " + text::quote(text));
}

}  // namespace

Expected<double> parse_min_bandwidth(std::string_view text) {
  std::string_view number = text;
  double multiplier = 1;
  if (!number.empty()) {
    // Only the last character is tried as a prefix: "9.5G" gives 9.5 * 1e9 = 9.5e9 bit/s.
    if (const std::optional<double> prefix = si_multiplier(number.back())) {
      multiplier = *prefix;
      number.remove_suffix(1);
    }
  }
  const std::optional<double> value = decimal(number);
  // bps is 0 without a value, so the one test below refuses that case too; a product that
  // overflows, as in "1e300T", is infinite and refused, as are "0k" and "-5M".
  const double bps = value ? *value * multiplier : 0;
  if (!value || !(bps > 0) || !std::isfinite(bps)) {
    return std::unexpected(
        refusal("--min-bandwidth", "a rate in bit/s above 0, such as 9.5G, 800M or 100k", text));
  }
  return bps;
}

Expected<VerdictSettings> read_verdict_settings(std::string_view min_bandwidth,
                                                std::string_view relative,
                                                std::string_view max_drop) {
  VerdictSettings settings;
  if (!min_bandwidth.empty()) {
    Expected<double> floor = parse_min_bandwidth(min_bandwidth);
    if (!floor) return std::unexpected(std::move(floor.error()));
    settings.min_bandwidth_bps = *floor;
  }
  // There is no default for empty text here: an empty `relative` fails decimal and is refused; "1"
  // passes and "0" does not.
  const std::optional<double> fraction = decimal(relative);
  if (!fraction || !(*fraction > 0 && *fraction <= 1)) {
    return std::unexpected(refusal("--relative", "a number above 0 and at most 1", relative));
  }
  settings.relative = *fraction;
  std::string_view percent = max_drop;
  // Only one trailing "%" is dropped: "20%" reads as 20, while "20%%" fails; the refusal quotes
  // the text as given.
  if (percent.ends_with('%')) percent.remove_suffix(1);
  const std::optional<double> drop = decimal(percent);
  if (!drop || !(*drop > 0 && *drop < 100)) {
    return std::unexpected(refusal("--max-drop", "a percentage above 0 and below 100", max_drop));
  }
  settings.max_drop_percent = *drop;
  return settings;
}

}  // namespace orvo::mesh
