// A mesh result's bandwidth and round-trip matrices as one SVG picture of two heatmaps.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mesh/mesh_result.hpp"

namespace orvo::mesh {

// What a judgement of the result adds to the picture: the pairs it found slow, by index into
// MeshResult::pairs (an index beyond the vector is not slow), outlined in the bandwidth map; the
// least bandwidth it asked for, with which the slow pairs' cells take a colour of their own; and
// its notes (the suspects), one line each under the maps.
struct HeatmapMarks {
  std::vector<bool> slow_pair{};
  std::optional<double> min_bandwidth_bps{};
  std::vector<std::string> notes{};
};

struct Point {
  int x = 0;
  int y = 0;
};

// Where one heatmap goes, in pixels from the picture's top left corner. Cell (row, column) is
// the rectangle at grid_x + column * cell_width, grid_y + row * cell_height of that size, rows
// the receiving nodes and columns the sending ones. The scale's bar runs from the value 0 at its
// left to the scale's top at its right. Each swatch is a square of the layout's swatch_size: the
// failed one shows a failed cell, the not measured one a pair without figures, the slow one (in
// the bandwidth map when a pair is marked slow or a least bandwidth is given) a slow pair's mark.
struct HeatmapPanel {
  int grid_x = 0;
  int grid_y = 0;
  int cell_width = 0;
  int scale_x = 0;
  int scale_y = 0;
  int scale_width = 0;
  int scale_height = 0;
  Point failed_swatch{};
  Point not_measured_swatch{};
  std::optional<Point> slow_swatch{};
};

// The whole picture: `width` x `height`, the title on top, the bandwidth map above the round-trip
// map, the notes below them from notes_y (the first line's baseline), a line every note_height.
// Both maps' cells are cell_height high; their values and the node names are font_size pixels.
struct HeatmapLayout {
  int width = 0;
  int height = 0;
  int cell_height = 0;
  int font_size = 0;
  int swatch_size = 0;
  HeatmapPanel bandwidth{};
  HeatmapPanel round_trip{};
  int notes_y = 0;
  int note_height = 0;
};

// The layout format_heatmap_svg uses for `result` and `marks`. The font shrinks as the node count
// grows (12 px up to 7 nodes, 9 px at 64, never below 8) and the cells are as wide as their
// longest value at that size; the names' column grows with their length, and column names too
// long for a cell are written upwards.
[[nodiscard]] HeatmapLayout heatmap_layout(const MeshResult& result,
                                           const HeatmapMarks& marks = {});

// A self-contained SVG 1.1 document (no external reference, no script, fonts by generic family).
// On top, the run: orvo-mesh's version, the node count and job, its start in UTC, the tests'
// duration, the schedule (rounds or serial, the sampled rounds and their seed) and the time it
// took, each part only when known. Then two heatmaps, a cell per ordered pair: the bandwidth in
// the table's unit (table_unit) on viridis from 0 (dark) to the fastest pair (bright), and the
// round trip in µs from 0 (bright) to the longest (dark), so that in both maps dark is worse.
// Each measured cell shows its value as the text form writes it, in black or white, whichever
// contrasts more with the cell; each cell's group has a tooltip: "node2 <- node1: 13.92 Gbps",
// "node2 <- node1: 41.50 µs", "node2 <- node1: failed: <error>", "node2 <- node1: not measured"
// or, for a pair marked not measured, its error ("node2 <- node1: not measured: interrupted"). A
// failed cell is red with a white cross; the diagonal is grey; a pair not measured is white,
// outlined. A pair marked slow is outlined thick in black and white, and with a least bandwidth
// its bandwidth cell is orange. Under each map its legend: the bar with round ticks and the unit
// ("no pair measured" instead of the ticks when none was), the least bandwidth marked on it in
// orange, and the swatches. Under the maps, the
// notes. Names, errors and notes are XML-escaped, their control characters and invalid UTF-8
// written as text::escape_controls writes them.
[[nodiscard]] std::string format_heatmap_svg(const MeshResult& result,
                                             const HeatmapMarks& marks = {});

}  // namespace orvo::mesh
