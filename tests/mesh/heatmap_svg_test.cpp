// Tests of the SVG heatmap: rendered by rsvg-convert and read back pixel by pixel, and its text.
#include "mesh/heatmap_svg.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

double distance(Pixel a, Pixel b) {
  return std::hypot(a.red - b.red, a.green - b.green, a.blue - b.blue);
}

double luminance(Pixel p) {
  const auto linear = [](int channel) {
    const double value = channel / 255.0;
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(p.red) + 0.7152 * linear(p.green) + 0.0722 * linear(p.blue);
}

double contrast(Pixel a, Pixel b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A decoded PNG, 8-bit RGBA, row after row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;

  [[nodiscard]] Pixel at(int x, int y) const {
    const std::size_t offset = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                static_cast<std::size_t>(x)) *
                               4;
    return {rgba[offset], rgba[offset + 1], rgba[offset + 2]};
  }
};

std::optional<Image> read_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Image decoded{.width = static_cast<int>(image.width), .height = static_cast<int>(image.height)};
  decoded.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  return decoded;
}

// The SVG rendered to PNG by rsvg-convert and read back; fails the test when either step does.
std::optional<Image> render(const MeshResult& result) {
  const orvo::testing::TempDir dir;
  const std::string svg = dir.write("heatmap.svg", format_heatmap_svg(result));
  const std::string png = dir.file("heatmap.png");
  const orvo::testing::Outcome outcome =
      orvo::testing::run_process({"rsvg-convert", "--format=png", "--output", png, svg});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  if (outcome.status != 0) return std::nullopt;
  std::optional<Image> image = read_png(png);
  EXPECT_TRUE(image.has_value()) << "cannot read " << png;
  if (image) {
    const HeatmapLayout layout = heatmap_layout(result);
    EXPECT_EQ(image->width, layout.width);
    EXPECT_EQ(image->height, layout.height);
  }
  return image;
}

// A point inside cell (row, column) clear of its text and mark: near its top left corner.
Pixel cell_fill(const Image& image, const HeatmapLayout& layout, std::size_t row,
                std::size_t column) {
  return image.at(layout.grid_x + static_cast<int>(column) * layout.cell_width + 4,
                  layout.grid_y + static_cast<int>(row) * layout.cell_height + 4);
}

// The pixel of the cell's middle that stands out most from its fill: a stroke of its value.
Pixel cell_text(const Image& image, const HeatmapLayout& layout, std::size_t row,
                std::size_t column) {
  const Pixel fill = cell_fill(image, layout, row, column);
  const int x0 = layout.grid_x + static_cast<int>(column) * layout.cell_width;
  const int y0 = layout.grid_y + static_cast<int>(row) * layout.cell_height;
  Pixel best = fill;
  for (int y = y0 + 6; y < y0 + layout.cell_height - 6; ++y) {
    for (int x = x0 + 6; x < x0 + layout.cell_width - 6; ++x) {
      if (contrast(image.at(x, y), fill) > contrast(best, fill)) best = image.at(x, y);
    }
  }
  return best;
}

// Four nodes; node3 receives from node2 at a tenth of a gigabit; node4 never heard from node1.
MeshResult four_nodes_one_slow() {
  MeshResult result{.duration = 5, .nodes = numbered_nodes(4), .rounds = 3, .elapsed_s = 16.2};
  const double fast[4][4] = {{0, 13.9e9, 14.1e9, 13.7e9},
                             {14.0e9, 0, 13.8e9, 14.2e9},
                             {13.6e9, 0.1e9, 0, 13.95e9},
                             {0, 14.05e9, 13.85e9, 0}};
  for (std::size_t client = 0; client < 4; ++client) {
    for (std::size_t server = 0; server < 4; ++server) {
      if (client == server) continue;
      if (client == 3 && server == 0) {
        result.pairs.push_back(failed(client, server, "iperf3 error: unable to connect"));
        continue;
      }
      result.pairs.push_back(measured(client, server, fast[client][server], 40));
    }
  }
  return result;
}

TEST(FormatHeatmapSvg, RendersTheSlowPairAtTheScalesLowEnd) {
  const MeshResult result = four_nodes_one_slow();
  const std::optional<Image> image = render(result);
  ASSERT_TRUE(image.has_value());
  const HeatmapLayout layout = heatmap_layout(result);
  const int scale_middle = layout.scale_y + layout.scale_height / 2;
  const Pixel low_end = image->at(layout.scale_x + 1, scale_middle);
  const Pixel high_end = image->at(layout.scale_x + layout.scale_width - 2, scale_middle);
  const Pixel failed_swatch =
      image->at(layout.failed_x + 1, layout.failed_y + layout.swatch_size / 2);
  ASSERT_GT(distance(low_end, high_end), 150);

  const Pixel slow = cell_fill(*image, layout, 2, 1);
  EXPECT_LT(distance(slow, low_end), 6);
  // The fastest pair, node2 <- node4, takes the top colour.
  EXPECT_LT(distance(cell_fill(*image, layout, 1, 3), high_end), 6);
  for (std::size_t row = 0; row < 4; ++row) {
    for (std::size_t column = 0; column < 4; ++column) {
      SCOPED_TRACE("row " + std::to_string(row) + ", column " + std::to_string(column));
      const Pixel fill = cell_fill(*image, layout, row, column);
      if (row == column) {
        EXPECT_TRUE(fill.red == fill.green && fill.green == fill.blue && fill.red > 200);
        continue;
      }
      if (row == 3 && column == 0) {
        EXPECT_LT(distance(fill, failed_swatch), 6);
        EXPECT_GT(distance(fill, low_end), 100);
        EXPECT_GT(distance(fill, high_end), 100);
        continue;
      }
      // Its value is drawn in a colour that reads on the cell: white on the dark slow cell,
      // black on the bright fast ones.
      EXPECT_GT(contrast(cell_text(*image, layout, row, column), fill), 4.5);
      if (row == 2 && column == 1) continue;
      EXPECT_GT(distance(fill, slow), 150);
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
      if (i != j) sixteen.pairs.push_back(measured(i, j, 1e8 * static_cast<double>(i + j), 50));
    }
  }
  const Case cases[] = {
      {"one node", {.nodes = numbered_nodes(1)}},
      {"all failed",
       {.nodes = numbered_nodes(2), .pairs = {failed(0, 1, "refused"), failed(1, 0, "refused")}}},
      {"one measured, one not", {.nodes = numbered_nodes(2), .pairs = {measured(0, 1, 5e8, 20)}}},
      {"sixteen long names", sixteen},
      {"markup and controls in names and errors",
       {.nodes = {{.name = "a<&\"b'>"}, {.name = "c\x01\xff\xef\xbf\xbe"}},
        .pairs = {failed(0, 1, "x < y & \"z\" ]]> \x1b[0m"), measured(1, 0, 2e9, 20)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeatmapLayout layout = heatmap_layout(c.result);
    const auto nodes = static_cast<int>(c.result.nodes.size());
    EXPECT_LE(layout.grid_x + nodes * layout.cell_width, layout.width);
    EXPECT_LE(layout.grid_y + nodes * layout.cell_height, layout.scale_y);
    EXPECT_LE(layout.failed_x + layout.swatch_size, layout.width);
    EXPECT_LE(layout.scale_y + layout.scale_height, layout.height);
    // rsvg-convert refuses a document that is not well formed: the escaping is checked here too.
    EXPECT_TRUE(render(c.result).has_value());
  }
  EXPECT_GT(heatmap_layout(sixteen).width, heatmap_layout({.nodes = numbered_nodes(4)}).width);
}

TEST(FormatHeatmapSvg, SaysEachCellInItsTooltipEscaped) {
  MeshResult result = four_nodes_one_slow();
  result.nodes[0].name = "n<1>&\"";
  result.pairs.push_back(failed(2, 3, "bad \"reply\" & <junk>\n\x1b[2J"));
  result.pairs.push_back(not_measured(1, 3, "interrupted"));
  const std::string svg = format_heatmap_svg(result);
  for (const std::string_view expected : {
           "<title>node3 &lt;- node2: 0.10 Gbps</title>",
           "<title>node2 &lt;- n&lt;1&gt;&amp;&quot;: 14.00 Gbps</title>",
           "<title>node4 &lt;- n&lt;1&gt;&amp;&quot;: failed: iperf3 error: unable to "
           "connect</title>",
           "<title>node3 &lt;- node4: failed: bad &quot;reply&quot; &amp; &lt;junk&gt;\\n"
           "\\x1b[2J</title>",
           "<title>node2 &lt;- node4: not measured: interrupted</title>",
           ">n&lt;1&gt;&amp;&quot;</text>",
           ">0.10</text>",
           ">0.10 Gbps</text>",
           ">14.20 Gbps</text>",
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
