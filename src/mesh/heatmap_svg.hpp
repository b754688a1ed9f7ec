// The bandwidth matrix of a mesh result as an SVG heatmap.
#pragma once

#include <string>

#include "mesh/mesh_result.hpp"

namespace orvo::mesh {

// Where the heatmap puts things, in pixels from its top left corner. The picture is
// `width` x `height`; cell (row, column) is the rectangle at grid_x + column * cell_width,
// grid_y + row * cell_height of that size, rows the receiving nodes and columns the sending ones.
// The scale's bar runs from its lowest colour at the left to its highest at the right; the failed
// swatch shows a failed cell's colour and mark.
struct HeatmapLayout {
  int width = 0;
  int height = 0;
  int grid_x = 0;
  int grid_y = 0;
  int cell_width = 0;
  int cell_height = 0;
  int scale_x = 0;
  int scale_y = 0;
  int scale_width = 0;
  int scale_height = 0;
  int failed_x = 0;
  int failed_y = 0;
  int swatch_size = 0;
};

// The layout format_heatmap_svg uses for `result`; it grows with the node count and the length of
// the names.
[[nodiscard]] HeatmapLayout heatmap_layout(const MeshResult& result);

// A self-contained SVG 1.1 document (no external reference, no script, fonts by generic family):
// a cell per ordered pair, coloured on the viridis scale (perceptually uniform, readable in grey
// and by most colour-blind readers) laid linearly from the lowest measured bandwidth to the
// highest; with one value measured, or all equal, every cell takes the top colour. A failed cell is
// red with a white cross; the diagonal is grey; a pair not measured is white, outlined. Each
// measured cell shows its value in the table's unit (table_unit) in black or white, whichever
// contrasts more with the cell, and each cell's group has a tooltip: "node2 <- node1: 13.92 Gbps",
// "node2 <- node1: failed: <error>", "node2 <- node1: not measured" or, for a pair marked not
// measured, its error ("node2 <- node1: not measured: interrupted"). Below the matrix, the
// legend: the scale with its end values and unit ("no pair measured" instead when none was), and
// the failed swatch. Names and errors are XML-escaped, their control characters and invalid UTF-8
// written as text::escape_controls writes them.
[[nodiscard]] std::string format_heatmap_svg(const MeshResult& result);

}  // namespace orvo::mesh
