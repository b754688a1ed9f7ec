// Drawing a mesh result's bandwidth and round-trip matrices as one SVG picture.
#include "mesh/heatmap_svg.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "iperf/result_format.hpp"
#include "mesh/heatmap_scale.hpp"
#include "mesh/mesh_matrix.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace orvo::mesh {
namespace {

// Red and orange lie off viridis, so neither a failed nor a slow cell reads as a value of the
// scale; the cross marks a failed cell for readers who do not tell red from orange or the scale.
constexpr Rgb kFailedColour{0xd6, 0x27, 0x28};
constexpr Rgb kSlowColour{0xf2, 0x8e, 0x2b};
constexpr std::string_view kDiagonalColour = "#e0e0e0";
constexpr std::string_view kOutlineColour = "#bdbdbd";

constexpr int kMargin = 16;
constexpr int kTitleSize = 16;
constexpr int kTextSize = 12;  // the run's line, the axis titles, the notes
constexpr int kHeadingSize = 14;
constexpr int kLegendSize = 11;
constexpr int kNoteHeight = 16;
constexpr int kSwatchSize = 16;
constexpr int kScaleHeight = 14;
constexpr int kMinScaleWidth = 240;
constexpr int kMaxScaleWidth = 480;
constexpr int kPanelGap = 28;
// Widths are estimated, as the fonts are the reader's: sans-serif is DejaVu Sans on most Linux
// systems, whose digits are 0.636 em wide (Liberation Sans' and Arial's 0.556), its bold digits
// 0.696 em and its lower case letters rarely wider. Each estimate is above those.
constexpr double kDigitEm = 0.65;
constexpr double kBoldEm = 0.75;
constexpr double kTextEm = 0.62;
// A value keeps this far from its cell's sides: the slow outline's 5 pixels and 2 clear.
constexpr int kCellPadding = 7;
constexpr int kUprightSlack = 12;
constexpr std::string_view kReceivingTitle = "receiving node";
constexpr std::string_view kSendingTitle = "sending node";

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

int text_width(std::string_view text, int font_size, double em) {
  return static_cast<int>(std::ceil(characters(text) * font_size * em));
}

enum class Map { kBandwidth, kRoundTrip };

// One map's values: the text of a pair's value, and its colour on a scale from 0 to the top.
// Bandwidth runs from 0, not from the slowest pair, so that healthy pairs a few percent apart
// share nearly one colour and only a pair well below the others stands out. The round trip runs
// from 0 to the longest for the same reason (from the shortest, 38 against 42 µs would span the
// whole scale), reversed so that, as in the bandwidth map, the dark end is the bad one.
class MapValues {
 public:
  MapValues(const MeshResult& result, const PairMatrix& matrix, Map map)
      : map_(map), unit_(table_unit(result)), integral_(round_trips_integral(result)) {
    for (std::size_t row = 0; row < matrix.size(); ++row) {
      for (std::size_t column = 0; column < matrix.size(); ++column) {
        const PairOutcome* pair = matrix.at(row, column);
        if (pair == nullptr || pair->failed()) continue;
        const double value = value_of(*pair);
        if (std::isnan(value)) continue;
        top_ = std::max(top_.value_or(value), value);
        label_chars_ = std::max(label_chars_, characters(label(*pair)));
      }
    }
  }

  [[nodiscard]] Map map() const { return map_; }
  [[nodiscard]] std::string unit() const {
    return map_ == Map::kBandwidth ? std::string(unit_.name) : "\u00b5s";
  }
  [[nodiscard]] double divisor() const { return unit_.divisor; }
  [[nodiscard]] std::string heading() const {
    return (map_ == Map::kBandwidth ? "Bandwidth in " : "Round trip in ") + unit();
  }
  // "scale 0 to 14.20, the fastest pair", or nothing when no pair was measured.
  [[nodiscard]] std::string scale_note() const {
    if (!top_) return {};
    return "scale 0 to " + value_text(*top_) +
           (map_ == Map::kBandwidth ? ", the fastest pair" : ", the longest");
  }
  [[nodiscard]] const std::optional<double>& top() const { return top_; }
  [[nodiscard]] int label_chars() const { return label_chars_; }

  [[nodiscard]] double value_of(const PairOutcome& pair) const {
    return map_ == Map::kBandwidth ? pair.result.avg_bps / unit_.divisor
                                   : pair.server_result.avg_ms;
  }
  [[nodiscard]] std::string label(const PairOutcome& pair) const {
    return value_text(value_of(pair));
  }
  [[nodiscard]] std::string value_text(double value) const {
    return map_ == Map::kRoundTrip ? round_trip_text(value, integral_) : iperf::two_decimals(value);
  }
  // Where `value` lies on the bar, 0 at its left end and 1 at its right.
  [[nodiscard]] double position(double value) const {
    return top_ && *top_ > 0 ? value / *top_ : 0;
  }
  [[nodiscard]] Rgb colour(double value) const {
    const double at = position(value);
    return viridis_at(map_ == Map::kBandwidth ? at : 1 - at);
  }

 private:
  Map map_;
  iperf::BandwidthUnit unit_;
  bool integral_;
  std::optional<double> top_;
  int label_chars_ = 0;
};

// "2026-12-17T15:04:05Z" as "2026-12-17 15:04:05 UTC"; any other form as it is.
std::string start_text(const std::string& started_at) {
  if (started_at.size() == 20 && started_at[10] == 'T' && started_at[19] == 'Z') {
    return started_at.substr(0, 10) + " " + started_at.substr(11, 8) + " UTC";
  }
  return started_at;
}

std::string counted(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// "3 of 7 rounds sampled (seed 42: rounds 2, 5, 6)".
std::string sampled_text(const MeshResult& result, std::size_t measured) {
  const std::size_t all = result.nodes.size() < 2 ? 0 : result.nodes.size() - 1;
  std::string out = std::to_string(measured) + " of " + counted(all, "round") + " sampled (seed " +
                    std::to_string(result.seed.value_or(0)) +
                    (result.sampled_rounds.size() == 1 ? ": round " : ": rounds ");
  for (std::size_t i = 0; i < result.sampled_rounds.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(result.sampled_rounds[i]);
  }
  return out + ")";
}

// "schedule: rounds, 3 rounds"; "schedule: serial, 12 rounds of one pair, the pairs of 3 of 7
// rounds sampled (...)".
std::string schedule_text(const MeshResult& result) {
  if (result.schedule == Schedule::kRounds) {
    return "schedule: rounds, " + (result.sampled_rounds.empty()
                                       ? counted(result.rounds, "round")
                                       : sampled_text(result, result.rounds));
  }
  std::string out = "schedule: serial, " + counted(result.rounds, "round") + " of one pair";
  if (!result.sampled_rounds.empty()) {
    out += ", the pairs of " + sampled_text(result, result.sampled_rounds.size());
  }
  return out;
}

std::string title_text(const MeshResult& result) {
  std::string out = "orvo-mesh";
  if (!result.version.empty()) out += " " + result.version;
  out += ": " + counted(result.nodes.size(), "node");
  if (!result.job_id.empty()) out += ", job " + result.job_id;
  return out;
}

// "started 2026-12-17 15:04:05 UTC · tests of 5 s · schedule: rounds, 3 rounds · 16.2 s elapsed".
std::string run_text(const MeshResult& result) {
  std::string out;
  if (!result.started_at.empty()) out += "started " + start_text(result.started_at) + " \u00b7 ";
  out += "tests of " + std::to_string(result.duration) + " s \u00b7 " + schedule_text(result) +
         " \u00b7 " + one_decimal(result.elapsed_s) + " s elapsed";
  return out;
}

bool is_slow(const HeatmapMarks& marks, const MeshResult& result, const PairOutcome& pair) {
  const auto index = static_cast<std::size_t>(&pair - result.pairs.data());
  return index < marks.slow_pair.size() && marks.slow_pair[index];
}

bool any_slow(const HeatmapMarks& marks) {
  return marks.min_bandwidth_bps.has_value() ||
         std::ranges::find(marks.slow_pair, true) != marks.slow_pair.end();
}

std::string slow_legend_text(const HeatmapMarks& marks, const MapValues& values) {
  if (!marks.min_bandwidth_bps) return "slow";
  return "slow: below " + iperf::two_decimals(*marks.min_bandwidth_bps / values.divisor()) + " " +
         values.unit();
}

// A map's layout and what only the drawing needs: the baselines of its heading and axis title,
// and whether the column names stand upright or run upwards.
struct PanelGeometry {
  HeatmapPanel panel;
  int heading_y = 0;
  int sending_y = 0;
  bool upright_names = true;
  int bottom = 0;
  int right = 0;
};

struct Geometry {
  HeatmapLayout layout;
  int title_y = 0;
  int run_y = 0;
  PanelGeometry bandwidth;
  PanelGeometry round_trip;
};

// The font of the cells and the names: 12 px up to 7 nodes, a pixel less each time the count
// doubles, at least 8.
int font_size_for(std::size_t nodes) {
  const int doublings = static_cast<int>(std::bit_width(std::max<std::size_t>(nodes, 1))) - 1;
  return std::clamp(15 - doublings, 8, 12);
}

int name_width(const MeshResult& result, int font_size) {
  int width = 0;
  for (const MeshNode& node : result.nodes) {
    width = std::max(width, text_width(node.name, font_size, kBoldEm));
  }
  return width;
}

int swatch_entry_width(std::string_view label) {
  return kSwatchSize + 6 + text_width(label, kLegendSize, kTextEm) + 18;
}

PanelGeometry lay_out_panel(const MeshResult& result, const HeatmapMarks& marks,
                            const MapValues& values, int grid_x, int top, int font_size,
                            int cell_height) {
  const int nodes = static_cast<int>(result.nodes.size());
  PanelGeometry geometry;
  HeatmapPanel& panel = geometry.panel;
  panel.cell_width = std::max(
      cell_height,
      static_cast<int>(std::ceil(values.label_chars() * font_size * kDigitEm)) + 2 * kCellPadding);
  // Names read best upright: a cell takes a few more pixels for them, no more, lest long names
  // double the picture's width.
  const int names = name_width(result, font_size);
  if (names + 4 > panel.cell_width && names + 4 <= panel.cell_width + kUprightSlack) {
    panel.cell_width = names + 4;
  }
  geometry.upright_names = names + 4 <= panel.cell_width;
  const int header_height = geometry.upright_names ? font_size + 8 : names + 8;
  geometry.heading_y = top + kHeadingSize;
  geometry.sending_y = geometry.heading_y + 10 + kTextSize;
  panel.grid_x = grid_x;
  panel.grid_y = geometry.sending_y + 6 + header_height;
  const int grid_width = nodes * panel.cell_width;

  panel.scale_x = grid_x;
  panel.scale_y = panel.grid_y + nodes * cell_height + 14;
  panel.scale_width = std::clamp(grid_width, kMinScaleWidth, kMaxScaleWidth);
  panel.scale_height = kScaleHeight;
  const int swatch_y = panel.scale_y + kScaleHeight + 4 + kLegendSize + 10;
  int x = panel.scale_x;
  panel.failed_swatch = {x, swatch_y};
  x += swatch_entry_width("failed");
  panel.not_measured_swatch = {x, swatch_y};
  x += swatch_entry_width("not measured");
  if (values.map() == Map::kBandwidth && any_slow(marks)) {
    panel.slow_swatch = Point{x, swatch_y};
    x += swatch_entry_width(slow_legend_text(marks, values));
  }
  geometry.bottom = swatch_y + kSwatchSize;

  const int heading_right = grid_x + text_width(values.heading(), kHeadingSize, kBoldEm) + 8 +
                            text_width(values.scale_note(), kTextSize, kTextEm);
  const int unit_right =
      panel.scale_x + panel.scale_width + 8 + text_width(values.unit(), kLegendSize, kTextEm);
  geometry.right = std::max({grid_x + grid_width, heading_right, unit_right, x});
  return geometry;
}

Geometry lay_out(const MeshResult& result, const HeatmapMarks& marks, const MapValues& bandwidth,
                 const MapValues& round_trip) {
  Geometry geometry;
  HeatmapLayout& layout = geometry.layout;
  layout.font_size = font_size_for(result.nodes.size());
  layout.cell_height = 2 * layout.font_size + 6;
  layout.swatch_size = kSwatchSize;
  layout.note_height = kNoteHeight;
  geometry.title_y = kMargin + kTitleSize;
  geometry.run_y = geometry.title_y + 8 + kTextSize;

  const int row_header_width = std::max(name_width(result, layout.font_size),
                                        text_width(kReceivingTitle, kTextSize, kTextEm)) +
                               8;
  const int grid_x = kMargin + row_header_width;
  geometry.bandwidth = lay_out_panel(result, marks, bandwidth, grid_x, geometry.run_y + 18,
                                     layout.font_size, layout.cell_height);
  geometry.round_trip =
      lay_out_panel(result, marks, round_trip, grid_x, geometry.bandwidth.bottom + kPanelGap,
                    layout.font_size, layout.cell_height);
  layout.bandwidth = geometry.bandwidth.panel;
  layout.round_trip = geometry.round_trip.panel;

  int right = std::max({geometry.bandwidth.right, geometry.round_trip.right,
                        kMargin + text_width(title_text(result), kTitleSize, kBoldEm),
                        kMargin + text_width(run_text(result), kTextSize, kTextEm)});
  int bottom = geometry.round_trip.bottom;
  layout.notes_y = bottom + 14 + kTextSize;
  for (const std::string& note : marks.notes) {
    right = std::max(right, kMargin + text_width(note, kTextSize, kTextEm));
  }
  if (!marks.notes.empty()) {
    bottom = layout.notes_y + static_cast<int>(marks.notes.size() - 1) * kNoteHeight + 4;
  }
  layout.width = right + kMargin;
  layout.height = bottom + kMargin;
  return geometry;
}

std::string number(int value) { return std::to_string(value); }

// A coordinate half a pixel in, where a stroke of odd width lies on whole pixels.
std::string half(int value) { return std::to_string(value) + ".5"; }

class SvgWriter {
 public:
  SvgWriter(const MeshResult& result, const HeatmapMarks& marks)
      : result_(result),
        marks_(marks),
        matrix_(result),
        bandwidth_(result, matrix_, Map::kBandwidth),
        round_trip_(result, matrix_, Map::kRoundTrip),
        geometry_(lay_out(result, marks, bandwidth_, round_trip_)) {}

  std::string write() {
    open_document();
    title();
    panel(bandwidth_, geometry_.bandwidth);
    panel(round_trip_, geometry_.round_trip);
    notes();
    out_ += "</svg>\n";
    return std::move(out_);
  }

 private:
  [[nodiscard]] const HeatmapLayout& layout() const { return geometry_.layout; }

  void line(std::string_view text) {
    out_ += text;
    out_ += '\n';
  }

  void gradient(std::string_view id, bool reversed) {
    line("<linearGradient id=\"" + std::string(id) + "\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"0\">");
    for (std::size_t i = 0; i < kViridis.size(); ++i) {
      std::array<char, 16> offset{};
      std::snprintf(offset.data(), offset.size(), "%g",
                    static_cast<double>(i) / static_cast<double>(kViridis.size() - 1));
      const Rgb colour = kViridis[reversed ? kViridis.size() - 1 - i : i];
      line("<stop offset=\"" + std::string(offset.data()) + "\" stop-color=\"" + hex(colour) +
           "\"/>");
    }
    line("</linearGradient>");
  }

  void open_document() {
    const std::string width = number(layout().width);
    const std::string height = number(layout().height);
    line("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    line("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + width +
         "\" height=\"" + height + "\" viewBox=\"0 0 " + width + " " + height +
         "\" font-family=\"sans-serif\" font-size=\"" + number(kTextSize) + "\">");
    line("<defs>");
    gradient("bandwidth-scale", false);
    gradient("round-trip-scale", true);
    line("</defs>");
    line(rect(0, 0, layout().width, layout().height, "#ffffff"));
  }

  // A text element; without an anchor it takes its group's (the document's is start).
  void text(int x, int y, std::string_view anchor, std::string_view content,
            std::string_view extra = {}) {
    std::string element = "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\"";
    if (!anchor.empty()) element += " text-anchor=\"" + std::string(anchor) + "\"";
    if (!extra.empty()) element += " " + std::string(extra);
    element += ">" + xml_text(content) + "</text>";
    line(element);
  }

  static std::string rect(int x, int y, int width, int height, std::string_view fill,
                          std::string_view extra = {}) {
    std::string element = "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" +
                          number(width) + "\" height=\"" + number(height) + "\" fill=\"" +
                          std::string(fill) + "\"";
    if (!extra.empty()) element += " " + std::string(extra);
    return element + "/>";
  }

  // A white cross over the middle of the square or cell at x, y.
  void cross(int x, int y, int width, int height) {
    const int cx = x + width / 2;
    const int cy = y + height / 2;
    const int arm = std::min(6, std::min(width, height) / 2 - 3);
    const auto at = [](int a, int b) { return number(a) + " " + number(b); };
    line("<path d=\"M " + at(cx - arm, cy - arm) + " L " + at(cx + arm, cy + arm) + " M " +
         at(cx + arm, cy - arm) + " L " + at(cx - arm, cy + arm) +
         "\" stroke=\"#ffffff\" stroke-width=\"2\"/>");
  }

  // The slow mark inside the cell or square at x, y: three pixels of black, then one of white,
  // which stands out on every colour of the scale, the dark end included.
  void slow_outline(int x, int y, int width, int height) {
    line("<rect x=\"" + half(x + 2) + "\" y=\"" + half(y + 2) + "\" width=\"" + number(width - 5) +
         "\" height=\"" + number(height - 5) +
         "\" fill=\"none\" stroke=\"#000000\" stroke-width=\"3\"/>");
    line("<rect x=\"" + half(x + 4) + "\" y=\"" + half(y + 4) + "\" width=\"" + number(width - 9) +
         "\" height=\"" + number(height - 9) +
         "\" fill=\"none\" stroke=\"#ffffff\" stroke-width=\"1\"/>");
  }

  void title() {
    text(kMargin, geometry_.title_y, {}, title_text(result_),
         "font-size=\"" + number(kTitleSize) + "\" font-weight=\"bold\"");
    text(kMargin, geometry_.run_y, {}, run_text(result_));
  }

  void panel(const MapValues& values, const PanelGeometry& geometry) {
    const std::string id = values.map() == Map::kBandwidth ? "bandwidth" : "round-trip";
    const HeatmapPanel& panel = geometry.panel;
    line("<g id=\"" + id + "\">");
    std::string heading = "<text x=\"" + number(panel.grid_x) + "\" y=\"" +
                          number(geometry.heading_y) + "\" font-size=\"" + number(kHeadingSize) +
                          "\" font-weight=\"bold\">" + xml_text(values.heading());
    if (!values.scale_note().empty()) {
      heading += "<tspan dx=\"8\" font-size=\"" + number(kTextSize) + "\" font-weight=\"normal\">" +
                 xml_text(values.scale_note()) + "</tspan>";
    }
    line(heading + "</text>");
    const int nodes = static_cast<int>(result_.nodes.size());
    text(panel.grid_x + nodes * panel.cell_width / 2, geometry.sending_y, "middle", kSendingTitle,
         "font-style=\"italic\"");
    text(panel.grid_x - 8, panel.grid_y - 6, "end", kReceivingTitle, "font-style=\"italic\"");
    names(geometry);
    line("<g id=\"" + id + "-cells\" font-size=\"" + number(layout().font_size) +
         "\" text-anchor=\"middle\">");
    for (std::size_t row = 0; row < matrix_.size(); ++row) {
      for (std::size_t column = 0; column < matrix_.size(); ++column) {
        cell(values, panel, row, column);
      }
    }
    line("</g>");
    legend(values, panel, id);
    line("</g>");
  }

  void names(const PanelGeometry& geometry) {
    const HeatmapPanel& panel = geometry.panel;
    const int font_size = layout().font_size;
    line("<g font-size=\"" + number(font_size) + "\" font-weight=\"bold\">");
    const int baseline = panel.grid_y - 6;
    for (std::size_t i = 0; i < result_.nodes.size(); ++i) {
      const int offset = static_cast<int>(i);
      const std::string& name = result_.nodes[i].name;
      const int centre = panel.grid_x + offset * panel.cell_width + panel.cell_width / 2;
      if (geometry.upright_names) {
        text(centre, baseline, "middle", name);
      } else {
        // Upwards from just above the grid, its letters' middle on the column's.
        const int x = centre + font_size * 35 / 100;
        text(x, baseline, {}, name,
             "transform=\"rotate(-90 " + number(x) + " " + number(baseline) + ")\"");
      }
      text(panel.grid_x - 8, row_baseline(panel, offset), "end", name);
    }
    line("</g>");
  }

  // The baseline that centres digits in row `row`: their height is about 0.7 em.
  [[nodiscard]] int row_baseline(const HeatmapPanel& panel, int row) const {
    return panel.grid_y + row * layout().cell_height + layout().cell_height / 2 +
           layout().font_size * 35 / 100;
  }

  void cell(const MapValues& values, const HeatmapPanel& panel, std::size_t row,
            std::size_t column) {
    const int width = panel.cell_width;
    const int height = layout().cell_height;
    const int x = panel.grid_x + static_cast<int>(column) * width;
    const int y = panel.grid_y + static_cast<int>(row) * height;
    // Inset by a pixel so that a white line parts neighbouring cells.
    if (row == column) {
      line(rect(x + 1, y + 1, width - 2, height - 2, kDiagonalColour));
      return;
    }
    const PairOutcome* pair = matrix_.at(row, column);
    std::string label = result_.nodes[row].name + " <- " + result_.nodes[column].name + ": ";
    line("<g>");
    if (pair == nullptr || pair->not_measured) {
      line("<title>" + xml_text(label + (pair == nullptr ? "not measured" : pair->error)) +
           "</title>");
      line(rect(x + 1, y + 1, width - 2, height - 2, "#ffffff",
                "stroke=\"" + std::string(kOutlineColour) + "\""));
    } else if (pair->failed()) {
      line("<title>" + xml_text(label + "failed: " + pair->error) + "</title>");
      line(rect(x + 1, y + 1, width - 2, height - 2, hex(kFailedColour)));
      cross(x, y, width, height);
    } else {
      const std::string value = values.label(*pair);
      line("<title>" + xml_text(label + value + " " + values.unit()) + "</title>");
      const bool slow = values.map() == Map::kBandwidth && is_slow(marks_, result_, *pair);
      const Rgb fill =
          slow && marks_.min_bandwidth_bps ? kSlowColour : values.colour(values.value_of(*pair));
      line(rect(x + 1, y + 1, width - 2, height - 2, hex(fill)));
      if (slow) slow_outline(x, y, width, height);
      text(x + width / 2, row_baseline(panel, static_cast<int>(row)), {}, value,
           "fill=\"" + hex(text_colour_on(fill)) + "\"");
    }
    line("</g>");
  }

  void legend(const MapValues& values, const HeatmapPanel& panel, const std::string& id) {
    line("<g id=\"" + id + "-legend\" font-size=\"" + number(kLegendSize) + "\">");
    const int x = panel.scale_x;
    const int y = panel.scale_y;
    line(rect(x, y, panel.scale_width, panel.scale_height, "url(#" + id + "-scale)"));
    const int labels_y = y + panel.scale_height + 4 + kLegendSize;
    if (values.top()) {
      const ScaleTicks ticks = scale_ticks(*values.top());
      std::string marks;
      line("<g id=\"" + id + "-ticks\" text-anchor=\"middle\">");
      for (const double tick : ticks.values) {
        const int at = x + static_cast<int>(std::lround(values.position(tick) * panel.scale_width));
        marks += "M " + half(at) + " " + number(y + panel.scale_height) + " v 4 ";
        text(at, labels_y, {}, tick_text(tick, ticks.decimals));
      }
      line("</g>");
      line("<path d=\"" + marks + "\" stroke=\"#000000\" stroke-width=\"1\"/>");
    } else {
      text(x, labels_y, {}, "no pair measured");
    }
    text(x + panel.scale_width + 8, y + panel.scale_height - 3, {}, values.unit());
    threshold(values, panel);

    const int size = layout().swatch_size;
    const auto label = [&](Point swatch, std::string_view content) {
      text(swatch.x + size + 6, swatch.y + size - 4, {}, content);
    };
    const Point failed = panel.failed_swatch;
    line(rect(failed.x, failed.y, size, size, hex(kFailedColour)));
    cross(failed.x, failed.y, size, size);
    label(failed, "failed");
    const Point not_measured = panel.not_measured_swatch;
    line(rect(not_measured.x, not_measured.y, size, size, "#ffffff",
              "stroke=\"" + std::string(kOutlineColour) + "\""));
    label(not_measured, "not measured");
    if (panel.slow_swatch) {
      const Point slow = *panel.slow_swatch;
      line(rect(slow.x, slow.y, size, size,
                marks_.min_bandwidth_bps ? hex(kSlowColour) : std::string("#ffffff")));
      slow_outline(slow.x, slow.y, size, size);
      label(slow, slow_legend_text(marks_, values));
    }
    line("</g>");
  }

  // The least bandwidth asked for, as a line across the bar in the slow colour between black
  // edges, where the scale puts it; none beyond the fastest pair.
  void threshold(const MapValues& values, const HeatmapPanel& panel) {
    if (values.map() != Map::kBandwidth || !marks_.min_bandwidth_bps || !values.top()) return;
    const double at = values.position(*marks_.min_bandwidth_bps / values.divisor());
    if (!(at >= 0 && at <= 1)) return;
    const int x = panel.scale_x + static_cast<int>(std::lround(at * panel.scale_width));
    line(rect(x - 2, panel.scale_y - 3, 5, panel.scale_height + 6, hex(kSlowColour),
              "stroke=\"#000000\""));
  }

  void notes() {
    if (marks_.notes.empty()) return;
    line("<g id=\"notes\">");
    for (std::size_t i = 0; i < marks_.notes.size(); ++i) {
      text(kMargin, layout().notes_y + static_cast<int>(i) * layout().note_height, {},
           marks_.notes[i]);
    }
    line("</g>");
  }

  const MeshResult& result_;
  const HeatmapMarks& marks_;
  PairMatrix matrix_;
  MapValues bandwidth_;
  MapValues round_trip_;
  Geometry geometry_;
  std::string out_;
};

}  // namespace

HeatmapLayout heatmap_layout(const MeshResult& result, const HeatmapMarks& marks) {
  const PairMatrix matrix(result);
  return lay_out(result, marks, MapValues(result, matrix, Map::kBandwidth),
                 MapValues(result, matrix, Map::kRoundTrip))
      .layout;
}

std::string format_heatmap_svg(const MeshResult& result, const HeatmapMarks& marks) {
  return SvgWriter(result, marks).write();
}

}  // namespace orvo::mesh
