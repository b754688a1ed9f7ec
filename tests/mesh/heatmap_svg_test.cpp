// Tests of the SVG heatmaps: rendered by rsvg-convert and read back pixel by pixel, and their text.
#include "mesh/heatmap_svg.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "mesh/sample_results.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

// Each case names only the fields it sets; the others are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::mesh {
namespace {

using testing::failed;
using testing::measured;
using testing::numbered_nodes;

struct Pixel {
  int red = 0;
  int green = 0;
  int blue = 0;
};

// Straight-line distance between two colours in RGB space, 0 for equal pixels and about 441 for
// black against white.
double distance(Pixel a, Pixel b) {
  return std::hypot(a.red - b.red, a.green - b.green, a.blue - b.blue);
}

// Relative luminance: each sRGB channel is made linear, then weighted toward green; black gives 0
// and white 1.
double luminance(Pixel p) {
  const auto linear = [](int channel) {
    const double value = channel / 255.0;
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(p.red) + 0.7152 * linear(p.green) + 0.0722 * linear(p.blue);
}

// Contrast ratio from 1, for equal luminance, to 21, for black on white: (1 + 0.05) / (0 + 0.05).
// The tests ask for 4.5 or more for readable text.
double contrast(Pixel a, Pixel b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// "#rrggbb" as a pixel; a colour the SVG writes in no other form.
Pixel parse_colour(std::string_view hex) {
  // A malformed colour is recorded as a failure and read as black, so the test carries on.
  EXPECT_EQ(hex.size(), 7U) << hex;
  if (hex.size() != 7) return {};
  const auto channel = [&](std::size_t at) {
    // Two hex digits at a time: "#ff8000" gives 255, 128 and 0.
    return std::stoi(std::string(hex.substr(at, 2)), nullptr, 16);
  };
  return {channel(1), channel(3), channel(5)};
}

// A decoded PNG, 8-bit RGBA, row after row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;

  [[nodiscard]] Pixel at(int x, int y) const {
    // Four bytes a pixel, rows packed; at width 100, pixel (3, 2) starts at (2 * 100 + 3) * 4 =
    // 812. The alpha byte is not read.
    const std::size_t offset = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                static_cast<std::size_t>(x)) *
                               4;
    return {rgba[offset], rgba[offset + 1], rgba[offset + 2]};
  }
};

std::optional<Image> read_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // The first call reads only the header, filling width and height. The format is set after it, so
  // the pixels are converted to RGBA as they are read.
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Image decoded{.width = static_cast<int>(image.width), .height = static_cast<int>(image.height)};
  // PNG_IMAGE_SIZE gives the buffer for that format; a row stride of 0 means rows packed back to
  // back.
  decoded.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr) == 0) {
    // This failure path frees the image state itself before giving up.
    png_image_free(&image);
    return std::nullopt;
  }
  return decoded;
}

// The SVG rendered to PNG by rsvg-convert and read back; fails the test when either step does.
std::optional<Image> render(const std::string& svg, const HeatmapLayout& layout) {
  const orvo::testing::TempDir dir;
  const std::string svg_path = dir.write("heatmap.svg", svg);
  const std::string png = dir.file("heatmap.png");
  const orvo::testing::Outcome outcome =
      orvo::testing::run_process({"rsvg-convert", "--format=png", "--output", png, svg_path});
  // A non-zero status means rsvg-convert refused the SVG; its stderr goes with the failure.
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  if (outcome.status != 0) return std::nullopt;
  std::optional<Image> image = read_png(png);
  EXPECT_TRUE(image.has_value()) << "cannot read " << png;
  if (image) {
    // The PNG's size must equal the layout's, so layout coordinates can be used directly as pixel
    // coordinates below.
    EXPECT_EQ(image->width, layout.width);
    EXPECT_EQ(image->height, layout.height);
  }
  return image;
}

std::optional<Image> render(const MeshResult& result, const HeatmapMarks& marks = {}) {
  // The same marks go to the SVG and to the layout, so the positions read match what was drawn.
  return render(format_heatmap_svg(result, marks), heatmap_layout(result, marks));
}

// The top left corner of cell (row, column).
Point cell_origin(const HeatmapLayout& layout, const HeatmapPanel& panel, std::size_t row,
                  std::size_t column) {
  // Rows are clients and columns servers. The cell width belongs to the panel, the cell height to
  // the whole layout; with grid_x 100 and cell_width 60, column 2 starts at x 220.
  return {panel.grid_x + static_cast<int>(column) * panel.cell_width,
          panel.grid_y + static_cast<int>(row) * layout.cell_height};
}

// A point inside cell (row, column) clear of its value, its cross and its slow outline (the
// cell's first 6 pixels each way).
Pixel cell_fill(const Image& image, const HeatmapLayout& layout, const HeatmapPanel& panel,
                std::size_t row, std::size_t column) {
  const Point origin = cell_origin(layout, panel, row, column);
  return image.at(origin.x + 6, origin.y + 6);
}

// The pixel of the cell's middle that stands out most from its fill: a stroke of its value.
Pixel cell_text(const Image& image, const HeatmapLayout& layout, const HeatmapPanel& panel,
                std::size_t row, std::size_t column) {
  const Pixel fill = cell_fill(image, layout, panel, row, column);
  const Point origin = cell_origin(layout, panel, row, column);
  Pixel best = fill;
  // Scans the cell inside the same 6-pixel margin and keeps the pixel of greatest contrast. A
  // uniform cell gives back its fill, whose contrast is 1.
  for (int y = origin.y + 6; y < origin.y + layout.cell_height - 6; ++y) {
    for (int x = origin.x + 6; x < origin.x + panel.cell_width - 6; ++x) {
      if (contrast(image.at(x, y), fill) > contrast(best, fill)) best = image.at(x, y);
    }
  }
  return best;
}

// The bar's colour at `fraction` of its width from the left.
Pixel scale_at(const Image& image, const HeatmapPanel& panel, double fraction) {
  // With scale_x 40 and width 200, fraction 0.5 reads x 140.
  const int x = panel.scale_x + static_cast<int>(std::lround(fraction * panel.scale_width));
  // Fraction 1 would give x 240, the pixel past the bar's end; the clamp keeps one pixel inside
  // each end (238 here), always at the bar's vertical middle.
  return image.at(std::clamp(x, panel.scale_x + 1, panel.scale_x + panel.scale_width - 2),
                  panel.scale_y + panel.scale_height / 2);
}

Pixel swatch_middle(const Image& image, const HeatmapLayout& layout, Point swatch) {
  return image.at(swatch.x + layout.swatch_size / 2, swatch.y + layout.swatch_size / 2);
}

// The failed swatch's red, beside its cross.
Pixel failed_colour(const Image& image, const HeatmapLayout& layout, const HeatmapPanel& panel) {
  // One pixel in from the swatch's left edge, halfway down, away from the cross across its middle.
  return image.at(panel.failed_swatch.x + 1, panel.failed_swatch.y + layout.swatch_size / 2);
}

// The SVG read back as elements: enough XML for what the heatmap writes (attributes in double
// quotes, text only in leaf elements, entities left as written).
struct Element {
  std::string name;
  std::map<std::string, std::string, std::less<>> attributes;
  std::string text;
  std::vector<Element> children;
  // Set only once the whole tree is built, by link_parents: children vectors grow while parsing
  // and would move elements that earlier pointers aimed at.
  const Element* parent = nullptr;

  // An absent attribute reads as an empty string.
  [[nodiscard]] std::string attribute(std::string_view key) const {
    const auto found = attributes.find(key);
    return found == attributes.end() ? std::string() : found->second;
  }
  // The attribute here or on the nearest ancestor that has it, as SVG inherits presentation.
  [[nodiscard]] std::string inherited(std::string_view key) const {
    for (const Element* at = this; at != nullptr; at = at->parent) {
      if (at->attributes.contains(key)) return at->attribute(key);
    }
    return {};
  }
  // std::stod throws on an absent or non-numeric attribute, so a missing coordinate ends the test
  // with an error.
  [[nodiscard]] double number(std::string_view key) const { return std::stod(attribute(key)); }
  // Depth first, this element before its children, returning the first match.
  [[nodiscard]] const Element* find_id(std::string_view id) const {
    if (attribute("id") == id) return this;
    for (const Element& child : children) {
      if (const Element* found = child.find_id(id)) return found;
    }
    return nullptr;
  }
  // Every descendant of that name, in document order, not counting this element itself.
  [[nodiscard]] std::vector<const Element*> all(std::string_view element_name) const {
    std::vector<const Element*> found;
    for (const Element& child : children) {
      if (child.name == element_name) found.push_back(&child);
      for (const Element* deeper : child.all(element_name)) found.push_back(deeper);
    }
    return found;
  }
};

void link_parents(Element& element) {
  for (Element& child : element.children) {
    child.parent = &element;
    link_parents(child);
  }
}

Element parse_svg(std::string_view svg) {
  Element root{.name = "document"};
  // Only the chain of open ancestors is held. Adding a child can move only earlier siblings, which
  // are already closed, so these pointers stay valid.
  std::vector<Element*> open{&root};
  std::size_t at = 0;
  while ((at = svg.find('<', at)) != std::string_view::npos) {
    const std::size_t end = svg.find('>', at);
    // An unterminated tag ends the parse with what has been read so far.
    if (end == std::string_view::npos) break;
    std::string_view tag = svg.substr(at + 1, end - at - 1);
    const std::size_t text_end = svg.find('<', end);
    // The text between this tag and the next one, kept only when the tag opens an element.
    const std::string_view after = svg.substr(end + 1, text_end - end - 1);
    at = end + 1;
    // Skips the <?xml ...?> declaration.
    if (tag.starts_with('?')) continue;
    if (tag.starts_with('/')) {
      // Never pops the root, so a stray closing tag cannot empty the stack.
      if (open.size() > 1) open.pop_back();
      continue;
    }
    const bool empty = tag.ends_with('/');
    if (empty) tag.remove_suffix(1);
    Element element;
    const std::size_t name_end = std::min(tag.find(' '), tag.size());
    element.name = std::string(tag.substr(0, name_end));
    // Each attribute is key="value": the value runs to the next double quote and is kept
    // unescaped, so "&lt;" stays "&lt;".
    for (std::size_t key = name_end; (key = tag.find_first_not_of(' ', key)) < tag.size();) {
      const std::size_t equals = tag.find("=\"", key);
      const std::size_t close = tag.find('"', equals + 2);
      if (equals == std::string_view::npos || close == std::string_view::npos) break;
      element.attributes.emplace(std::string(tag.substr(key, equals - key)),
                                 std::string(tag.substr(equals + 2, close - equals - 2)));
      key = close + 1;
    }
    open.back()->children.push_back(std::move(element));
    // A self-closing element is added but not opened, so the next elements become its siblings.
    if (!empty) {
      open.push_back(&open.back()->children.back());
      open.back()->text = std::string(after);
    }
  }
  link_parents(root);
  return root;
}

std::vector<std::string> texts_in(const Element& group) {
  std::vector<std::string> texts;
  for (const Element* text : group.all("text")) texts.push_back(text->text);
  return texts;
}

// Four nodes; node3 receives from node2 at a tenth of a gigabit over long round trips; node4 never
// heard from node1.
MeshResult four_nodes_one_slow() {
  // Rows are clients, columns servers. node2 <- node4, 14.2 Gbps, is the fastest. node3 <- node2,
  // at 0.1 Gbps, is about 0.7% of that, and its 800 µs round trip against 40 µs elsewhere is the
  // longest.
  MeshResult result{.duration = 5, .nodes = numbered_nodes(4), .rounds = 3, .elapsed_s = 16.2};
  const double fast[4][4] = {{0, 13.9e9, 14.1e9, 13.7e9},
                             {14.0e9, 0, 13.8e9, 14.2e9},
                             {13.6e9, 0.1e9, 0, 13.95e9},
                             {0, 14.05e9, 13.85e9, 0}};
  for (std::size_t client = 0; client < 4; ++client) {
    for (std::size_t server = 0; server < 4; ++server) {
      if (client == server) continue;
      if (client == 3 && server == 0) {
        // The zero in the matrix for node4 <- node1 is never read: this pair is a failure.
        result.pairs.push_back(failed(client, server, "iperf3 error: unable to connect"));
        continue;
      }
      result.pairs.push_back(
          measured(client, server, fast[client][server], client == 2 && server == 1 ? 800 : 40));
    }
  }
  return result;
}

// The index in result.pairs of the pair node `client` + 1 <- node `server` + 1.
std::size_t pair_index(const MeshResult& result, std::size_t client, std::size_t server) {
  for (std::size_t i = 0; i < result.pairs.size(); ++i) {
    if (result.pairs[i].client == client && result.pairs[i].server == server) return i;
  }
  // A missing pair is recorded as a failure, and index 0 keeps the test running.
  ADD_FAILURE() << "no pair " << client << " <- " << server;
  return 0;
}

TEST(FormatHeatmapSvg, RendersTheSlowPairAtTheScalesLowEnd) {
  const MeshResult result = four_nodes_one_slow();
  const std::optional<Image> image = render(result);
  ASSERT_TRUE(image.has_value());
  const HeatmapLayout layout = heatmap_layout(result);
  const HeatmapPanel& panel = layout.bandwidth;
  const Pixel low_end = scale_at(*image, panel, 0);
  const Pixel high_end = scale_at(*image, panel, 1);
  const Pixel failed_swatch = failed_colour(*image, layout, panel);
  // The bar's two ends must differ clearly, or the comparisons against them below would prove
  // nothing.
  ASSERT_GT(distance(low_end, high_end), 150);

  const Pixel slow = cell_fill(*image, layout, panel, 2, 1);
  EXPECT_LT(distance(slow, low_end), 6);
  // The fastest pair, node2 <- node4, takes the top colour.
  EXPECT_LT(distance(cell_fill(*image, layout, panel, 1, 3), high_end), 6);
  for (std::size_t row = 0; row < 4; ++row) {
    for (std::size_t column = 0; column < 4; ++column) {
      SCOPED_TRACE("row " + std::to_string(row) + ", column " + std::to_string(column));
      const Pixel fill = cell_fill(*image, layout, panel, row, column);
      if (row == column) {
        // The diagonal, a node against itself, is a light grey: equal channels above 200.
        EXPECT_TRUE(fill.red == fill.green && fill.green == fill.blue && fill.red > 200);
        continue;
      }
      // node4 <- node1 failed: it takes the red of the failed swatch, far from either end of the
      // scale.
      if (row == 3 && column == 0) {
        EXPECT_LT(distance(fill, failed_swatch), 6);
        EXPECT_GT(distance(fill, low_end), 100);
        EXPECT_GT(distance(fill, high_end), 100);
        continue;
      }
      // Its value is drawn in a colour that reads on the cell: white on the dark slow cell,
      // black on the bright fast ones.
      EXPECT_GT(contrast(cell_text(*image, layout, panel, row, column), fill), 4.5);
      if (row == 2 && column == 1) continue;
      // Healthy pairs 4% apart are all near the top, far from the slow one.
      EXPECT_LT(distance(fill, high_end), 40);
      EXPECT_GT(distance(fill, slow), 150);
    }
  }
}

// The round-trip bar runs the other way: its left end, short, is the bright one.
TEST(FormatHeatmapSvg, ColoursEachCellAsItsLegendShowsItsValue) {
  const MeshResult result = four_nodes_one_slow();
  const std::optional<Image> image = render(result);
  ASSERT_TRUE(image.has_value());
  const HeatmapLayout layout = heatmap_layout(result);
  // Both bars start at 0; bandwidth ends at the fastest pair, 14.2 Gbps, the round trip at the
  // longest, 800 µs, and runs the other way: short is bright, as fast is.
  EXPECT_GT(luminance(scale_at(*image, layout.bandwidth, 1)),
            luminance(scale_at(*image, layout.bandwidth, 0)));
  EXPECT_GT(luminance(scale_at(*image, layout.round_trip, 0)),
            luminance(scale_at(*image, layout.round_trip, 1)));
  // Every round trip integral: written as integers, as the text form writes them, its top too.
  const std::string svg = format_heatmap_svg(result);
  // 800 is written without decimals because every round trip here is a whole number.
  EXPECT_NE(svg.find(">scale 0 to 800, the longest</tspan>"), std::string::npos);
  EXPECT_NE(svg.find(">800</text>"), std::string::npos);
  for (const PairOutcome& pair : result.pairs) {
    if (pair.failed()) continue;
    SCOPED_TRACE("node" + std::to_string(pair.client + 1) + " <- node" +
                 std::to_string(pair.server + 1));
    // Each cell's colour must equal the bar's at its value over the top, e.g. 0.1e9 / 14.2e9 ≈
    // 0.007, near the bar's left end.
    EXPECT_LT(distance(cell_fill(*image, layout, layout.bandwidth, pair.client, pair.server),
                       scale_at(*image, layout.bandwidth, pair.result.avg_bps / 14.2e9)),
              8);
    EXPECT_LT(distance(cell_fill(*image, layout, layout.round_trip, pair.client, pair.server),
                       scale_at(*image, layout.round_trip, pair.server_result.avg_ms / 800)),
              8);
  }
  // The failed pair is red in the round-trip map too.
  EXPECT_LT(distance(cell_fill(*image, layout, layout.round_trip, 3, 0),
                     failed_colour(*image, layout, layout.round_trip)),
            6);
}

TEST(FormatHeatmapSvg, LabelsEachScaleWithRoundTicksAtTheirPlaces) {
  struct Case {
    std::string_view name;
    double fastest_bps;
    double longest_us;
    std::vector<std::string> bandwidth_ticks;
    std::vector<std::string> round_trip_ticks;
    std::string_view unit;
  };
  // Ticks are round steps from 0 that stop at or below the top: 2.5 up to 12.5 for 14.2, 2 up to
  // 10 for 10. 940 Mbps switches the unit to Mbps and counts by 200.
  const Case cases[] = {
      {"14.2 Gbps, 1207.75 us",
       14.2e9,
       1207.75,
       {"0", "2.5", "5", "7.5", "10", "12.5"},
       {"0", "250", "500", "750", "1000"},
       "Gbps"},
      {"10 Gbps, 40 us",
       10e9,
       40,
       {"0", "2", "4", "6", "8", "10"},
       {"0", "10", "20", "30", "40"},
       "Gbps"},
      {"940 Mbps, 0.3 us",
       940e6,
       0.3,
       {"0", "200", "400", "600", "800"},
       {"0", "0.1", "0.2", "0.3"},
       "Mbps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MeshResult result{
        .nodes = numbered_nodes(3),
        .pairs = {measured(0, 1, c.fastest_bps, c.longest_us), measured(1, 0, 1e6, 0.01)}};
    const Element svg = parse_svg(format_heatmap_svg(result));
    const HeatmapLayout layout = heatmap_layout(result);
    for (const auto& [id, panel, top, expected, unit] :
         {std::tuple{"bandwidth-ticks", layout.bandwidth,
                     c.fastest_bps / (c.unit == "Gbps" ? 1e9 : 1e6), c.bandwidth_ticks,
                     std::string(c.unit)},
          std::tuple{"round-trip-ticks", layout.round_trip, c.longest_us, c.round_trip_ticks,
                     std::string("\u00b5s")}}) {
      SCOPED_TRACE(id);
      const Element* ticks = svg.find_id(id);
      ASSERT_NE(ticks, nullptr);
      EXPECT_EQ(texts_in(*ticks), expected);
      for (const Element* text : ticks->all("text")) {
        const double value = std::stod(text->text);
        // A tick sits at its share of the bar: 12.5 of 14.2 is 88% of scale_width from scale_x,
        // within one pixel.
        EXPECT_NEAR(text->number("x"), panel.scale_x + value / top * panel.scale_width, 1)
            << text->text;
      }
      // The unit appears among the texts of the legend that holds the ticks.
      const std::vector<std::string> legend = texts_in(*ticks->parent);
      EXPECT_NE(std::ranges::find(legend, unit), legend.end());
    }
  }
}

TEST(FormatHeatmapSvg, MarksTheSlowPairsAndWritesTheNotes) {
  const MeshResult result = four_nodes_one_slow();
  const std::size_t slow_index = pair_index(result, 2, 1);
  // slow_pair runs parallel to result.pairs but here stops at the slow pair, so the later pairs
  // have no entry. The notes hold <, & and quotes to test their escaping.
  HeatmapMarks outlined{.slow_pair = std::vector<bool>(slow_index + 1, false),
                        .notes = {"suspect: node2 sends slowly (1 of 3 pairs < 5 Gbps)",
                                  "node3 <- node2: 0.10 Gbps & \"800 us\""}};
  outlined.slow_pair[slow_index] = true;
  HeatmapMarks coloured = outlined;
  // Same marks, plus a least bandwidth: the slow cell then gets its own colour instead of its
  // place on the scale.
  coloured.min_bandwidth_bps = 5e9;

  for (const HeatmapMarks* marks : {&outlined, &coloured}) {
    SCOPED_TRACE(marks->min_bandwidth_bps ? "with a least bandwidth" : "outlined only");
    const std::optional<Image> image = render(result, *marks);
    ASSERT_TRUE(image.has_value());
    const HeatmapLayout layout = heatmap_layout(result, *marks);
    const HeatmapPanel& panel = layout.bandwidth;
    ASSERT_TRUE(panel.slow_swatch.has_value());
    // Only the bandwidth map has a slow swatch.
    EXPECT_FALSE(layout.round_trip.slow_swatch.has_value());

    // The slow cell is outlined, black outside, white inside; its neighbours are not.
    const Point slow = cell_origin(layout, panel, 2, 1);
    const int middle = layout.cell_height / 2;
    // The outline's black sits 2 pixels in, its white 4 pixels in; the fast neighbour at (2, 0)
    // has only its fill there.
    EXPECT_LT(distance(image->at(slow.x + 2, slow.y + middle), {0, 0, 0}), 30);
    EXPECT_LT(distance(image->at(slow.x + 4, slow.y + middle), {255, 255, 255}), 60);
    const Point fast = cell_origin(layout, panel, 2, 0);
    EXPECT_LT(
        distance(image->at(fast.x + 2, fast.y + middle), cell_fill(*image, layout, panel, 2, 0)),
        6);
    // The round-trip map does not repeat the mark.
    const Point round_trip = cell_origin(layout, layout.round_trip, 2, 1);
    EXPECT_LT(distance(image->at(round_trip.x + 2, round_trip.y + middle),
                       cell_fill(*image, layout, layout.round_trip, 2, 1)),
              6);

    const Pixel fill = cell_fill(*image, layout, panel, 2, 1);
    const Pixel swatch = swatch_middle(*image, layout, *panel.slow_swatch);
    if (marks->min_bandwidth_bps) {
      // Its own colour, the slow swatch's, neither red nor on the scale.
      EXPECT_LT(distance(fill, swatch), 6);
      EXPECT_GT(distance(fill, failed_colour(*image, layout, panel)), 60);
      for (const double at : {0.0, 0.25, 0.5, 0.75, 1.0}) {
        EXPECT_GT(distance(fill, scale_at(*image, panel, at)), 60) << at;
      }
      EXPECT_GT(contrast(cell_text(*image, layout, panel, 2, 1), fill), 4.5);
      // The least bandwidth is marked on the bar where the scale puts 5 Gbps.
      EXPECT_LT(distance(scale_at(*image, panel, 5 / 14.2), swatch), 6);
      EXPECT_GT(distance(scale_at(*image, panel, 4.5 / 14.2), swatch), 60);
    } else {
      // Outlined only, the slow cell keeps its place on the scale, 0.1 / 14.2 of the way along.
      EXPECT_LT(distance(fill, scale_at(*image, panel, 0.1 / 14.2)), 8);
    }

    const std::string svg = format_heatmap_svg(result, *marks);
    const Element document = parse_svg(svg);
    const Element* legend = document.find_id("bandwidth-legend");
    ASSERT_NE(legend, nullptr);
    const std::vector<std::string> labels = texts_in(*legend);
    EXPECT_NE(
        std::ranges::find(labels, marks->min_bandwidth_bps ? "slow: below 5.00 Gbps" : "slow"),
        labels.end());
    const Element* notes = document.find_id("notes");
    ASSERT_NE(notes, nullptr);
    // The notes come back as written in the SVG, with their markup escaped.
    EXPECT_EQ(texts_in(*notes),
              (std::vector<std::string>{"suspect: node2 sends slowly (1 of 3 pairs &lt; 5 Gbps)",
                                        "node3 &lt;- node2: 0.10 Gbps &amp; &quot;800 us&quot;"}));
    const std::vector<const Element*> note_texts = notes->all("text");
    ASSERT_EQ(note_texts.size(), 2U);
    // One note a line, from notes_y down, below the round-trip map's last swatch and within the
    // picture.
    EXPECT_EQ(note_texts[0]->number("y"), layout.notes_y);
    EXPECT_EQ(note_texts[1]->number("y"), layout.notes_y + layout.note_height);
    EXPECT_GT(layout.notes_y, layout.round_trip.not_measured_swatch.y + layout.swatch_size);
    EXPECT_LE(layout.notes_y + layout.note_height, layout.height);
  }

  // Without marks, no slow swatch, no note, and the picture ends under the round-trip map.
  const HeatmapLayout plain = heatmap_layout(result);
  EXPECT_FALSE(plain.bandwidth.slow_swatch.has_value());
  // Notes and the slow swatch make the picture taller.
  EXPECT_LT(plain.height, heatmap_layout(result, outlined).height);
  const std::string svg = format_heatmap_svg(result);
  EXPECT_EQ(svg.find(">slow"), std::string::npos);
  EXPECT_EQ(parse_svg(svg).find_id("notes"), nullptr);
}

// N nodes named `prefix` and a number, every pair measured between 9.41 and 9.89 Gbps over 38 to
// 45 µs but for one slow pair over a long round trip, one failed and one not measured.
MeshResult healthy_mesh(std::size_t count, std::string_view prefix) {
  MeshResult result{.duration = 10, .nodes = numbered_nodes(count), .rounds = count - 1};
  for (std::size_t i = 0; i < count; ++i)
    result.nodes[i].name = std::string(prefix) + std::to_string(i + 1);
  for (std::size_t client = 0; client < count; ++client) {
    for (std::size_t server = 0; server < count; ++server) {
      if (client == server) continue;
      // spread runs 0 to 16. Client 3 and server 5 give (21 + 15) % 17 = 2, so 9.47 Gbps over
      // 38.82 µs; 16 gives the extremes, 9.89 Gbps over 44.56 µs.
      const auto spread = static_cast<double>((client * 7 + server * 3) % 17);
      // node2 <- node1 fails and node1 <- node2 is not measured, so neither cell gets a value.
      if (client == 1 && server == 0) {
        result.pairs.push_back(failed(client, server, "iperf3 error: unable to connect"));
      } else if (client == 0 && server == 1) {
        result.pairs.push_back(not_measured(client, server, "interrupted"));
      } else if (client == 2 && server == 0) {
        // node3 <- node1: slow at 0.87 Gbps and the longest round trip, 1834.25 µs, setting the
        // top of the round-trip bar.
        result.pairs.push_back(measured(client, server, 0.87e9, 1834.25));
      } else {
        result.pairs.push_back(
            measured(client, server, 9.41e9 + spread * 0.03e9, 38 + spread * 0.41));
      }
    }
  }
  return result;
}

TEST(FormatHeatmapSvg, KeepsEveryValueInsideItsCellAndReadableUpToSixtyFourNodes) {
  struct Case {
    std::size_t nodes;
    std::string_view prefix;
  };
  std::optional<int> previous_font;
  for (const Case& c : {Case{4, "node"}, Case{16, "compute-rack"}, Case{64, "cn"}}) {
    SCOPED_TRACE(std::to_string(c.nodes) + " nodes");
    const MeshResult result = healthy_mesh(c.nodes, c.prefix);
    HeatmapMarks marks{.slow_pair = std::vector<bool>(result.pairs.size(), false),
                       .min_bandwidth_bps = 5e9};
    // Marks node3 <- node1, the slow pair above, so its cell takes the slow colour.
    marks.slow_pair[pair_index(result, 2, 0)] = true;
    const HeatmapLayout layout = heatmap_layout(result, marks);
    // The font shrinks with the count but stays legible.
    EXPECT_GE(layout.font_size, 8);
    if (previous_font) {
      EXPECT_LT(layout.font_size, *previous_font);
    }
    previous_font = layout.font_size;
    const std::string svg = format_heatmap_svg(result, marks);
    const Element document = parse_svg(svg);

    for (const std::string_view id : {"bandwidth-cells", "round-trip-cells"}) {
      SCOPED_TRACE(id);
      const Element* cells = document.find_id(id);
      ASSERT_NE(cells, nullptr);
      std::size_t labelled = 0;
      for (const Element& cell : cells->children) {
        const std::vector<const Element*> rects = cell.all("rect");
        const std::vector<const Element*> texts = cell.all("text");
        // Only cell groups with a value are checked: the diagonal, failed and not-measured cells
        // carry no text.
        if (cell.name != "g" || texts.empty()) continue;
        ++labelled;
        ASSERT_FALSE(rects.empty());
        const Element& box = *rects.front();
        const Element& label = *texts.front();
        SCOPED_TRACE(label.text);
        // DejaVu Sans, sans-serif here, has digits 0.636 em wide; 0.65 em covers it.
        const double size = std::stod(label.inherited("font-size"));
        EXPECT_EQ(size, layout.font_size);
        // Text is centred on x, so half its estimated width lies each side; "9.89" at size 12
        // spans about 31 pixels.
        const double half_width = static_cast<double>(label.text.size()) * size * 0.65 / 2;
        const double x = label.number("x");
        const double baseline = label.number("y");
        // Clear of the slow outline, the box's first and last 4 pixels.
        EXPECT_GE(x - half_width, box.number("x") + 4);
        EXPECT_LE(x + half_width, box.number("x") + box.number("width") - 4);
        // The text is taken to rise about 0.75 em above its baseline.
        EXPECT_GE(baseline - 0.75 * size, box.number("y") + 4);
        EXPECT_LE(baseline, box.number("y") + box.number("height") - 4);
        EXPECT_EQ(label.inherited("text-anchor"), "middle");
        EXPECT_GE(
            contrast(parse_colour(label.attribute("fill")), parse_colour(box.attribute("fill"))),
            4.5);
      }
      // Every ordered pair but the failed one and the one not measured: 4 * 3 - 2 = 10 for four
      // nodes.
      EXPECT_EQ(labelled, c.nodes * (c.nodes - 1) - 2);
    }

    const std::optional<Image> image = render(svg, layout);
    ASSERT_TRUE(image.has_value());
    const HeatmapPanel& panel = layout.bandwidth;
    const Pixel grey = cell_fill(*image, layout, panel, 0, 0);
    EXPECT_TRUE(grey.red == grey.green && grey.green == grey.blue && grey.red > 200);
    // The failed cell's middle is its cross; the one not measured is white.
    const Point failed_cell = cell_origin(layout, panel, 1, 0);
    // The cross is white where its strokes meet at the cell's middle.
    EXPECT_LT(distance(image->at(failed_cell.x + panel.cell_width / 2,
                                 failed_cell.y + layout.cell_height / 2),
                       {255, 255, 255}),
              40);
    EXPECT_LT(
        distance(cell_fill(*image, layout, panel, 1, 0), failed_colour(*image, layout, panel)), 6);
    // The pair not measured is plain white.
    EXPECT_LT(distance(cell_fill(*image, layout, panel, 0, 1), {255, 255, 255}), 3);
    EXPECT_LT(distance(cell_fill(*image, layout, panel, 2, 0),
                       swatch_middle(*image, layout, *panel.slow_swatch)),
              6);
    const std::size_t last = c.nodes - 1;
    for (const auto& [row, column] : {std::pair<std::size_t, std::size_t>{last, 0},
                                      {0, last},
                                      {last, last - 1},
                                      {c.nodes / 2, 1}}) {
      SCOPED_TRACE("row " + std::to_string(row) + ", column " + std::to_string(column));
      const PairOutcome& pair = result.pairs[pair_index(result, row, column)];
      for (const HeatmapPanel* map : {&layout.bandwidth, &layout.round_trip}) {
        // 9.89 Gbps is the fastest pair for every count here and 1834.25 µs the longest round
        // trip, the two tops of the bars.
        const double at = map == &layout.bandwidth ? pair.result.avg_bps / 9.89e9
                                                   : pair.server_result.avg_ms / 1834.25;
        const Pixel fill = cell_fill(*image, layout, *map, row, column);
        EXPECT_LT(distance(fill, scale_at(*image, *map, at)), 8);
        // The rendered value leaves the cell's sides bare: it fits with the reader's font too.
        const Point origin = cell_origin(layout, *map, row, column);
        // Columns 3 and 5 pixels from each side, down almost the full height, must show only the
        // fill: the rendered value stays clear of the sides even in rsvg-convert's font.
        for (int y = origin.y + 2; y < origin.y + layout.cell_height - 2; ++y) {
          for (const int x : {origin.x + 3, origin.x + 5, origin.x + map->cell_width - 6,
                              origin.x + map->cell_width - 4}) {
            EXPECT_LT(distance(image->at(x, y), fill), 6) << x << ", " << y;
          }
        }
        EXPECT_GT(contrast(cell_text(*image, layout, *map, row, column), fill), 4.5);
      }
    }
  }
}

TEST(FormatHeatmapSvg, RendersEveryShapeOfResult) {
  struct Case {
    std::string_view name;
    MeshResult result;
  };
  MeshResult sixteen{.nodes = numbered_nodes(16)};
  for (std::size_t i = 0; i < 16; ++i) {
    sixteen.nodes[i].name = "compute-rack" + std::to_string(i + 1);
    for (std::size_t j = 0; j < 16; ++j) {
      // Speeds rise with i + j, so the cells span the whole scale.
      if (i != j) sixteen.pairs.push_back(measured(i, j, 1e8 * static_cast<double>(i + j), 50));
    }
  }
  const Case cases[] = {
      {"one node", {.nodes = numbered_nodes(1)}},
      {"all failed",
       {.nodes = numbered_nodes(2), .pairs = {failed(0, 1, "refused"), failed(1, 0, "refused")}}},
      {"one measured, one not", {.nodes = numbered_nodes(2), .pairs = {measured(0, 1, 5e8, 20)}}},
      {"all zero",
       {.nodes = numbered_nodes(2), .pairs = {measured(0, 1, 0, 0), measured(1, 0, 0, 0)}}},
      {"sixteen long names", sixteen},
      {"markup and controls in names and errors",
       {.nodes = {{.name = "a<&\"b'>"}, {.name = "c\x01\xff\xef\xbf\xbe"}},
        .pairs = {failed(0, 1, "x < y & \"z\" ]]> \x1b[0m"), measured(1, 0, 2e9, 20)},
        .job_id = "j<1>",
        .started_at = "now & then"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeatmapLayout layout = heatmap_layout(c.result);
    const auto nodes = static_cast<int>(c.result.nodes.size());
    for (const HeatmapPanel* panel : {&layout.bandwidth, &layout.round_trip}) {
      // Each grid sits above its bar and inside the picture, the bar above its swatches, and the
      // swatches inside the picture.
      EXPECT_LE(panel->grid_x + nodes * panel->cell_width, layout.width);
      EXPECT_LE(panel->grid_y + nodes * layout.cell_height, panel->scale_y);
      EXPECT_LE(panel->scale_x + panel->scale_width, layout.width);
      EXPECT_LE(panel->scale_y + panel->scale_height, panel->failed_swatch.y);
      EXPECT_LE(panel->not_measured_swatch.x + layout.swatch_size, layout.width);
      EXPECT_LE(panel->not_measured_swatch.y + layout.swatch_size, layout.height);
    }
    // The bandwidth map ends before the round-trip map begins.
    EXPECT_LT(layout.bandwidth.not_measured_swatch.y, layout.round_trip.grid_y);
    // rsvg-convert refuses a document that is not well formed: the escaping is checked here too.
    EXPECT_TRUE(render(c.result).has_value());
  }
  // Sixteen long names make the picture wider than four short ones.
  EXPECT_GT(heatmap_layout(sixteen).width, heatmap_layout({.nodes = numbered_nodes(4)}).width);
}

TEST(FormatHeatmapSvg, TitlesTheRun) {
  struct Case {
    std::string_view name;
    MeshResult result;
    std::string_view title;
    std::string_view run;
  };
  MeshResult sampled = testing::three_nodes_one_failure();
  sampled.nodes = numbered_nodes(8);
  sampled.rounds = 3;
  sampled.sampled_rounds = {2, 5, 6};
  sampled.seed = 42;
  MeshResult serial = sampled;
  serial.schedule = Schedule::kSerial;
  serial.rounds = 24;
  MeshResult bare = testing::three_nodes_one_failure();
  bare.schedule = Schedule::kSerial;
  // bare has no version, job or start time; those parts are then left out of the title, and one
  // round is written in the singular.
  bare.rounds = 1;
  bare.version.clear();
  bare.job_id.clear();
  bare.started_at.clear();
  const Case cases[] = {
      {"every round", testing::three_nodes_one_failure(), "orvo-mesh 0.1.0: 3 nodes, job 4242",
       "started 2026-12-17 15:04:05 UTC \u00b7 tests of 5 s \u00b7 schedule: rounds, 2 rounds "
       "\u00b7 11.0 s elapsed"},
      {"sampled rounds", sampled, "orvo-mesh 0.1.0: 8 nodes, job 4242",
       "started 2026-12-17 15:04:05 UTC \u00b7 tests of 5 s \u00b7 schedule: rounds, 3 of 7 "
       "rounds sampled (seed 42: rounds 2, 5, 6) \u00b7 11.0 s elapsed"},
      {"serial, sampled", serial, "orvo-mesh 0.1.0: 8 nodes, job 4242",
       "started 2026-12-17 15:04:05 UTC \u00b7 tests of 5 s \u00b7 schedule: serial, 24 rounds of "
       "one pair, the pairs of 3 of 7 rounds sampled (seed 42: rounds 2, 5, 6) \u00b7 11.0 s "
       "elapsed"},
      {"nothing known of the job", bare, "orvo-mesh: 3 nodes",
       "tests of 5 s \u00b7 schedule: serial, 1 round of one pair \u00b7 11.0 s elapsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Element document = parse_svg(format_heatmap_svg(c.result));
    const std::vector<const Element*> texts = document.all("text");
    // The first two texts of the document are the title and the line describing the run.
    ASSERT_GE(texts.size(), 2U);
    EXPECT_EQ(texts[0]->text, c.title);
    EXPECT_EQ(texts[1]->text, c.run);
    // The picture is wide enough for its title.
    EXPECT_GE(heatmap_layout(c.result).width, static_cast<int>(c.run.size()) * 12 * 0.5);
  }
}

TEST(FormatHeatmapSvg, SaysEachCellInItsTooltipEscaped) {
  MeshResult result = four_nodes_one_slow();
  result.nodes[0].name = "n<1>&\"";
  // A failure with quotes, markup, a newline and an escape sequence; the expected tooltip writes
  // the control bytes as \n and \x1b text.
  result.pairs.push_back(failed(2, 3, "bad \"reply\" & <junk>\n\x1b[2J"));
  result.pairs.push_back(not_measured(1, 3, "interrupted"));
  // Measures node4 <- node2 again: its tooltip shows 41.50 µs, not the earlier 40.
  result.pairs.push_back(measured(3, 1, 14.05e9, 41.5));
  const std::string svg = format_heatmap_svg(result);
  for (const std::string_view expected : {
           "<title>node3 &lt;- node2: 0.10 Gbps</title>",
           "<title>node2 &lt;- n&lt;1&gt;&amp;&quot;: 14.00 Gbps</title>",
           "<title>node3 &lt;- node2: 800.00 \u00b5s</title>",
           "<title>node4 &lt;- node2: 41.50 \u00b5s</title>",
           "<title>node4 &lt;- n&lt;1&gt;&amp;&quot;: failed: iperf3 error: unable to "
           "connect</title>",
           "<title>node3 &lt;- node4: failed: bad &quot;reply&quot; &amp; &lt;junk&gt;\\n"
           "\\x1b[2J</title>",
           "<title>node2 &lt;- node4: not measured: interrupted</title>",
           ">n&lt;1&gt;&amp;&quot;</text>",
           ">0.10</text>",
           ">800.00</text>",
           ">Bandwidth in Gbps<tspan",
           // node2 <- node4, the fastest, was measured again and not finished: the map shows the
           // second outcome, and its scale ends at the fastest it shows.
           ">scale 0 to 14.10, the fastest pair</tspan>",
           ">Round trip in \u00b5s<tspan",
           ">scale 0 to 800.00, the longest</tspan>",
       }) {
    EXPECT_NE(svg.find(expected), std::string::npos) << expected << "\n" << svg;
  }
  // Self-contained: nothing fetched, nothing run.
  for (const std::string_view absent : {"href", "<script", "url(http", "@import", "\x1b"}) {
    EXPECT_EQ(svg.find(absent), std::string::npos) << absent;
  }
}

}  // namespace
}  // namespace orvo::mesh
