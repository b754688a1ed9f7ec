// The heatmap's colours and scales: viridis, the contrast of text on a cell, the legend's ticks.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::mesh {

struct Rgb {
  int red = 0;
  int green = 0;
  int blue = 0;

  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Viridis at nine evenly spaced points, low to high: perceptually uniform, readable in grey and by
// most colour-blind readers.
inline constexpr std::array<Rgb, 9> kViridis{{
    {0x44, 0x01, 0x54},
    {0x47, 0x2d, 0x7b},
    {0x3b, 0x52, 0x8b},
    {0x2c, 0x72, 0x8e},
    {0x21, 0x90, 0x8c},
    {0x27, 0xad, 0x81},
    {0x5d, 0xc8, 0x63},
    {0xaa, 0xdc, 0x32},
    {0xfd, 0xe7, 0x25},
}};

// "#rrggbb".
[[nodiscard]] std::string hex(Rgb colour);

// The colour at `position` of viridis, 0 its lowest and 1 its highest, interpolated linearly in
// sRGB between its points as an SVG gradient between the same stops is drawn; outside 0..1 the
// nearer end, NaN the lowest.
[[nodiscard]] Rgb viridis_at(double position);

// WCAG 2 relative luminance and the contrast ratio of two colours (1 to 21).
[[nodiscard]] double relative_luminance(Rgb colour);
[[nodiscard]] double contrast_ratio(Rgb a, Rgb b);

// Black or white, whichever has the higher contrast with `fill`: at least 4.58 on any fill, as
// the luminance where both contrast equally, sqrt(1.05 * 0.05) - 0.05, gives each 4.58.
[[nodiscard]] Rgb text_colour_on(Rgb fill);

// Round values for a scale from 0 to `top`: 0 and each multiple of a step of 1, 2, 2.5 or 5 times
// a power of ten up to `top`, the smallest such step that gives at most six (0, 2.5, 5, 7.5, 10,
// 12.5 for 14.2); only 0 when `top` is not above 0 or not finite.
struct ScaleTicks {
  std::vector<double> values;
  int decimals = 0;  // what the step needs: 1 for 2.5, 2 for 0.05
};
[[nodiscard]] ScaleTicks scale_ticks(double top);

// A tick's label: its value with the ticks' decimals, trailing zeros dropped ("2.5", "10").
[[nodiscard]] std::string tick_text(double value, int decimals);

}  // namespace orvo::mesh
