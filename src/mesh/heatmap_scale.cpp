// The heatmap's colours and the round values of its legends.
#include "mesh/heatmap_scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

namespace orvo::mesh {

std::string hex(Rgb colour) {
  // The eight bytes hold the seven characters of "#rrggbb" and the terminator.
  std::array<char, 8> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "#%02x%02x%02x", colour.red, colour.green,
                colour.blue);
  return buffer.data();
}

Rgb viridis_at(double position) {
  if (std::isnan(position)) position = 0;
  // This maps 0..1 onto the eight gaps between the nine points. For example, 0.5 becomes 4.0,
  // which is exactly point 4.
  position = std::clamp(position, 0.0, 1.0) * static_cast<double>(kViridis.size() - 1);
  // Capping low at size-2 keeps low+1 in range at the top: 1.0 becomes 8.0, so low is 7 and
  // fraction is 1, which gives the last point exactly.
  const auto low = std::min(static_cast<std::size_t>(position), kViridis.size() - 2);
  const double fraction = position - static_cast<double>(low);
  const auto mix = [&](int from, int to) {
    return static_cast<int>(std::lround(from + (to - from) * fraction));
  };
  const Rgb& a = kViridis[low];
  const Rgb& b = kViridis[low + 1];
  return {mix(a.red, b.red), mix(a.green, b.green), mix(a.blue, b.blue)};
}

double relative_luminance(Rgb colour) {
  const auto linear = [](int channel) {
    const double value = channel / 255.0;
    // This is the sRGB decoding to linear light, applied per channel before the weighted sum.
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(colour.red) + 0.7152 * linear(colour.green) + 0.0722 * linear(colour.blue);
}

double contrast_ratio(Rgb a, Rgb b) {
  const double la = relative_luminance(a);
  const double lb = relative_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Rgb text_colour_on(Rgb fill) {
  constexpr Rgb kWhite{0xff, 0xff, 0xff};
  constexpr Rgb kBlack{0x00, 0x00, 0x00};
  // On a tie, white is chosen.
  return contrast_ratio(fill, kWhite) >= contrast_ratio(fill, kBlack) ? kWhite : kBlack;
}

ScaleTicks scale_ticks(double top) {
  ScaleTicks ticks{.values = {0}};
  if (!std::isfinite(top) || !(top > 0)) return ticks;
  constexpr int kMostTicks = 6;
  // The slack keeps a top that is a multiple of the step, such as 10 for 2.5, among the ticks
  // despite rounding.
  const auto count = [&](double step) { return std::floor(top / step * (1 + 1e-9)) + 1; };
  // This starts at or below the answer, and the loops only make the step larger. For 14.2: 14.2/6
  // ≈ 2.37, whose log10 ≈ 0.37 floors to 0. The counts are 15 for a step of 1, 8 for 2, and
  // floor(5.68)+1 = 6 for 2.5, so the step is 2.5.
  int exponent = static_cast<int>(std::floor(std::log10(top / kMostTicks)));
  double step = 0;
  double mantissa = 0;
  for (;; ++exponent) {
    for (const double candidate : {1.0, 2.0, 2.5, 5.0}) {
      step = candidate * std::pow(10.0, exponent);
      mantissa = candidate;
      if (count(step) <= kMostTicks) break;
    }
    // The inner break leaves only the inner loop, so the count is tested again here to end the
    // outer one.
    if (count(step) <= kMostTicks) break;
  }
  // For 2.5 × 10^0, the exponent 0 plus 1 gives 1 decimal. For 5 × 10^-2 (0.05), it gives 2.
  // Positive exponents give 0.
  ticks.decimals = std::max(0, -exponent + (mantissa == 2.5 ? 1 : 0));
  // k starts at 1 because 0 is already in the values.
  for (int k = 1; k < count(step); ++k) ticks.values.push_back(k * step);
  return ticks;
}

std::string tick_text(double value, int decimals) {
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, value);
  std::string text = buffer.data();
  // Trimming happens only when there is a decimal point, so "10" keeps its zero and "2.50" becomes
  // "2.5".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  // A small negative value rounded to zero prints as "-0"; this shows it as "0".
  return text == "-0" ? "0" : text;
}

}  // namespace orvo::mesh
