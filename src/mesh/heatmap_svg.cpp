// Drawing a mesh result's bandwidth matrix as an SVG heatmap.
#include "mesh/heatmap_svg.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "iperf/result_format.hpp"
#include "mesh/mesh_matrix.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace orvo::mesh {
namespace {

struct Rgb {
  int red;
  int green;
  int blue;
};

// Viridis at nine evenly spaced points, low to high; between them the colour is interpolated
// linearly in sRGB, which is also how an SVG gradient between the same stops is drawn.
constexpr std::array<Rgb, 9> kScale{{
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
// Red lies off the scale, so a failed cell never reads as a slow one; the cross marks it in grey
// and for readers who do not tell red from the scale's colours.
constexpr Rgb kFailedColour{0xd6, 0x27, 0x28};
constexpr std::string_view kDiagonalColour = "#e0e0e0";
constexpr std::string_view kOutlineColour = "#bdbdbd";

constexpr int kMargin = 16;
constexpr int kCharWidth = 8;  // a generous estimate of one character at 12 px in a sans-serif
constexpr int kCellHeight = 28;
constexpr int kMinCellWidth = 56;
constexpr int kScaleWidth = 240;
constexpr int kSwatchSize = 18;
constexpr std::string_view kReceivingTitle = "receiving node";
constexpr std::string_view kSendingTitle = "sending node";

std::string hex(Rgb colour) {
  std::array<char, 8> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "#%02x%02x%02x", colour.red, colour.green,
                colour.blue);
  return buffer.data();
}

Rgb scale_colour(double position) {
  if (std::isnan(position)) position = 0;
  position = std::clamp(position, 0.0, 1.0) * static_cast<double>(kScale.size() - 1);
  const auto low = std::min(static_cast<std::size_t>(position), kScale.size() - 2);
  const double fraction = position - static_cast<double>(low);
  const auto mix = [&](int from, int to) {
    return static_cast<int>(std::lround(from + (to - from) * fraction));
  };
  const Rgb& a = kScale[low];
  const Rgb& b = kScale[low + 1];
  return {mix(a.red, b.red), mix(a.green, b.green), mix(a.blue, b.blue)};
}

// Where a bandwidth lies on the scale: 0 at the lowest measured, 1 at the highest.
double scale_position(double bps, const BandwidthRange& range) {
  const double span = range.highest_bps - range.lowest_bps;
  if (!(span > 0)) return 1;
  return (bps - range.lowest_bps) / span;
}

double relative_luminance(Rgb colour) {
  const auto linear = [](int channel) {
    const double value = channel / 255.0;
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(colour.red) + 0.7152 * linear(colour.green) + 0.0722 * linear(colour.blue);
}

// Black or white, whichever has the higher contrast ratio with `fill`.
std::string_view text_colour_on(Rgb fill) {
  const double luminance = relative_luminance(fill);
  const double with_white = 1.05 / (luminance + 0.05);
  const double with_black = (luminance + 0.05) / 0.05;
  return with_white >= with_black ? "#ffffff" : "#000000";
}

// Text for an XML attribute or element: first what a terminal would act on and invalid UTF-8
// written out as escape_controls does (XML 1.0 admits no C0 control but tab, line feed and
// carriage return, and no invalid byte), then the markup characters as entities, and the two
// non-characters XML excludes written out as quote() would.
std::string xml_text(std::string_view bytes) {
  const std::string visible = text::escape_controls(bytes);
  std::string out;
  std::string_view rest = visible;
  while (!rest.empty()) {
    const text::Decoded decoded = text::decode_utf8(rest);
    switch (decoded.rune) {
      case U'&':
        out += "&amp;";
        break;
      case U'<':
        out += "&lt;";
        break;
      case U'>':
        out += "&gt;";
        break;
      case U'"':
        out += "&quot;";
        break;
      case U'\'':
        out += "&apos;";
        break;
      case U'\uFFFE':
        out += "\\ufffe";
        break;
      case U'\uFFFF':
        out += "\\uffff";
        break;
      default:
        out.append(rest.substr(0, decoded.size));
    }
    rest.remove_prefix(decoded.size);
  }
  return out;
}

int characters(std::string_view bytes) {
  const std::string visible = text::escape_controls(bytes);
  int count = 0;
  for (std::string_view rest = visible; !rest.empty(); ++count) {
    rest.remove_prefix(text::decode_utf8(rest).size);
  }
  return count;
}

std::string bandwidth_text(double bps, const iperf::BandwidthUnit& unit) {
  return iperf::two_decimals(bps / unit.divisor);
}

int text_width(int chars) { return chars * kCharWidth; }

class SvgWriter {
 public:
  explicit SvgWriter(const MeshResult& result)
      : result_(result),
        layout_(heatmap_layout(result)),
        unit_(table_unit(result)),
        range_(measured_range(result)) {}

  std::string write() {
    open_document();
    title_and_axes();
    const PairMatrix matrix(result_);
    for (std::size_t row = 0; row < matrix.size(); ++row) {
      for (std::size_t column = 0; column < matrix.size(); ++column) {
        cell(row, column, matrix.at(row, column));
      }
    }
    legend();
    out_ += "</svg>\n";
    return std::move(out_);
  }

 private:
  void line(std::string_view text) {
    out_ += text;
    out_ += '\n';
  }

  void open_document() {
    const std::string width = std::to_string(layout_.width);
    const std::string height = std::to_string(layout_.height);
    line("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    line("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + width +
         "\" height=\"" + height + "\" viewBox=\"0 0 " + width + " " + height +
         "\" font-family=\"sans-serif\" font-size=\"12\">");
    line("<rect x=\"0\" y=\"0\" width=\"" + width + "\" height=\"" + height +
         "\" fill=\"#ffffff\"/>");
  }

  void text(int x, int y, std::string_view anchor, std::string_view content,
            std::string_view extra = {}) {
    std::string element = "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
                          "\" text-anchor=\"" + std::string(anchor) + "\"";
    if (!extra.empty()) element += " " + std::string(extra);
    element += ">" + xml_text(content) + "</text>";
    line(element);
  }

  void title_and_axes() {
    const int grid_width = static_cast<int>(result_.nodes.size()) * layout_.cell_width;
    text(kMargin, kMargin + 14, "start", "Bandwidth in " + std::string(unit_.name),
         "font-size=\"14\" font-weight=\"bold\"");
    text(layout_.grid_x + grid_width / 2, kMargin + 34, "middle", kSendingTitle,
         "font-style=\"italic\"");
    text(layout_.grid_x - 8, layout_.grid_y - 10, "end", kReceivingTitle, "font-style=\"italic\"");
    for (std::size_t i = 0; i < result_.nodes.size(); ++i) {
      const int offset = static_cast<int>(i);
      text(layout_.grid_x + offset * layout_.cell_width + layout_.cell_width / 2,
           layout_.grid_y - 10, "middle", result_.nodes[i].name, "font-weight=\"bold\"");
      text(layout_.grid_x - 8, layout_.grid_y + offset * kCellHeight + kCellHeight / 2 + 4, "end",
           result_.nodes[i].name, "font-weight=\"bold\"");
    }
  }

  std::string rect(int x, int y, int width, int height, std::string_view fill,
                   std::string_view extra = {}) {
    std::string element = "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
                          "\" width=\"" + std::to_string(width) + "\" height=\"" +
                          std::to_string(height) + "\" fill=\"" + std::string(fill) + "\"";
    if (!extra.empty()) element += " " + std::string(extra);
    return element + "/>";
  }

  // A white cross over the middle of the square or cell at x, y.
  void cross(int x, int y, int width, int height) {
    const int cx = x + width / 2;
    const int cy = y + height / 2;
    const int arm = std::min(6, std::min(width, height) / 2 - 3);
    const auto at = [](int a, int b) { return std::to_string(a) + " " + std::to_string(b); };
    line("<path d=\"M " + at(cx - arm, cy - arm) + " L " + at(cx + arm, cy + arm) + " M " +
         at(cx + arm, cy - arm) + " L " + at(cx - arm, cy + arm) +
         "\" stroke=\"#ffffff\" stroke-width=\"2\"/>");
  }

  void cell(std::size_t row, std::size_t column, const PairOutcome* pair) {
    const int x = layout_.grid_x + static_cast<int>(column) * layout_.cell_width;
    const int y = layout_.grid_y + static_cast<int>(row) * kCellHeight;
    // Inset by a pixel so that a white line parts neighbouring cells.
    const int inner_width = layout_.cell_width - 2;
    const int inner_height = kCellHeight - 2;
    if (row == column) {
      line(rect(x + 1, y + 1, inner_width, inner_height, kDiagonalColour));
      return;
    }
    std::string label = result_.nodes[row].name + " <- " + result_.nodes[column].name + ": ";
    line("<g>");
    if (pair == nullptr || pair->not_measured) {
      line("<title>" + xml_text(label + (pair == nullptr ? "not measured" : pair->error)) +
           "</title>");
      line(rect(x + 1, y + 1, inner_width, inner_height, "#ffffff",
                "stroke=\"" + std::string(kOutlineColour) + "\""));
    } else if (pair->failed()) {
      line("<title>" + xml_text(label + "failed: " + pair->error) + "</title>");
      line(rect(x + 1, y + 1, inner_width, inner_height, hex(kFailedColour)));
      cross(x, y, layout_.cell_width, kCellHeight);
    } else {
      const double bps = pair->result.avg_bps;
      const std::string value = bandwidth_text(bps, unit_);
      line("<title>" + xml_text(label + value + " " + std::string(unit_.name)) + "</title>");
      const Rgb fill = scale_colour(scale_position(bps, *range_));
      line(rect(x + 1, y + 1, inner_width, inner_height, hex(fill)));
      text(x + layout_.cell_width / 2, y + kCellHeight / 2 + 4, "middle", value,
           "fill=\"" + std::string(text_colour_on(fill)) + "\"");
    }
    line("</g>");
  }

  void legend() {
    const int x = layout_.scale_x;
    const int y = layout_.scale_y;
    line("<defs>");
    line("<linearGradient id=\"scale\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"0\">");
    for (std::size_t i = 0; i < kScale.size(); ++i) {
      std::array<char, 16> offset{};
      std::snprintf(offset.data(), offset.size(), "%g",
                    static_cast<double>(i) / static_cast<double>(kScale.size() - 1));
      line("<stop offset=\"" + std::string(offset.data()) + "\" stop-color=\"" + hex(kScale[i]) +
           "\"/>");
    }
    line("</linearGradient>");
    line("</defs>");
    line(rect(x, y, layout_.scale_width, layout_.scale_height, "url(#scale)"));
    const int labels_y = y + layout_.scale_height + 14;
    if (range_) {
      const std::string unit(unit_.name);
      text(x, labels_y, "start", bandwidth_text(range_->lowest_bps, unit_) + " " + unit);
      text(x + layout_.scale_width, labels_y, "end",
           bandwidth_text(range_->highest_bps, unit_) + " " + unit);
    } else {
      text(x, labels_y, "start", "no pair measured");
    }
    line(rect(layout_.failed_x, layout_.failed_y, layout_.swatch_size, layout_.swatch_size,
              hex(kFailedColour)));
    cross(layout_.failed_x, layout_.failed_y, layout_.swatch_size, layout_.swatch_size);
    text(layout_.failed_x + layout_.swatch_size + 6, layout_.failed_y + 13, "start", "failed");
  }

  const MeshResult& result_;
  HeatmapLayout layout_;
  iperf::BandwidthUnit unit_;
  std::optional<BandwidthRange> range_;
  std::string out_;
};

}  // namespace

HeatmapLayout heatmap_layout(const MeshResult& result) {
  const iperf::BandwidthUnit unit = table_unit(result);
  int name_chars = 1;
  for (const MeshNode& node : result.nodes)
    name_chars = std::max(name_chars, characters(node.name));
  int value_chars = static_cast<int>(std::string_view("failed").size());
  for (const PairOutcome& pair : result.pairs) {
    if (pair.failed()) continue;
    value_chars = std::max(value_chars, characters(bandwidth_text(pair.result.avg_bps, unit)));
  }
  const int nodes = static_cast<int>(result.nodes.size());

  HeatmapLayout layout;
  layout.cell_width = std::max(kMinCellWidth, text_width(std::max(name_chars, value_chars)) + 12);
  layout.cell_height = kCellHeight;
  const int row_header_width =
      text_width(std::max(name_chars, static_cast<int>(kReceivingTitle.size()))) + 12;
  layout.grid_x = kMargin + row_header_width;
  layout.grid_y = kMargin + 64;
  const int grid_width = nodes * layout.cell_width;
  const int grid_bottom = layout.grid_y + nodes * kCellHeight;

  layout.scale_x = kMargin;
  layout.scale_y = grid_bottom + 24;
  layout.scale_width = kScaleWidth;
  layout.scale_height = kSwatchSize;
  layout.swatch_size = kSwatchSize;
  layout.failed_x = layout.scale_x + kScaleWidth + 24;
  layout.failed_y = layout.scale_y;

  const int sending_title_right =
      layout.grid_x + grid_width / 2 + text_width(static_cast<int>(kSendingTitle.size())) / 2;
  const int legend_right = layout.failed_x + kSwatchSize + 6 + text_width(6);
  layout.width =
      std::max({layout.grid_x + grid_width, sending_title_right, legend_right}) + kMargin;
  layout.height = layout.scale_y + kSwatchSize + 20 + kMargin;
  return layout;
}

std::string format_heatmap_svg(const MeshResult& result) { return SvgWriter(result).write(); }

}  // namespace orvo::mesh
