// What the verdict judges a pair by: a floor in bit/s or a fraction of the median, and how far a
// pair may fall below an earlier run; read from the flags' text.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace orvo::mesh {

inline constexpr double kDefaultRelative = 0.5;
inline constexpr double kDefaultMaxDropPercent = 20;

struct VerdictSettings {
  // A measured pair below this is slow; none: below `relative` times the median of the measured
  // pairs.
  std::optional<double> min_bandwidth_bps{};
  double relative = kDefaultRelative;
  // With a baseline, a pair that fell by more than this many percent is slow too.
  double max_drop_percent = kDefaultMaxDropPercent;
};

// A rate in bit/s: a decimal number, optionally followed by one SI prefix, decimal (k or K 1e3, M
// 1e6, G 1e9, T 1e12): "9.5G", "800M", "100k", "1e9". Fails, for anything else and for a rate
// that is not above 0 or not finite, with "--min-bandwidth must be a rate in bit/s above 0, such
// as 9.5G, 800M or 100k, not \"<text>\"" (the text quoted, its controls escaped).
[[nodiscard]] Expected<double> parse_min_bandwidth(std::string_view text);

// The settings the three flags' texts give. `min_bandwidth` empty: none. Fails with
// parse_min_bandwidth's error, "--relative must be a number above 0 and at most 1, not \"2\"" or
// "--max-drop must be a percentage above 0 and below 100, not \"100\"" (a "%" after its number
// is taken).
[[nodiscard]] Expected<VerdictSettings> read_verdict_settings(std::string_view min_bandwidth,
                                                              std::string_view relative,
                                                              std::string_view max_drop);

}  // namespace orvo::mesh
