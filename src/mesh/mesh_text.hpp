// The text form of a mesh result: the bandwidth and round-trip matrices and a closing line.
#pragma once

#include <string>

#include "mesh/mesh_result.hpp"

namespace orvo::mesh {

// The whole text, every line ending in "\n", in three parts separated by an empty line:
//
// The bandwidth matrix: a heading naming the unit and which way data flows, a header row of the
// sending nodes' names, then a row per receiving node led by its name. A cell is the client's
// avg_bps in the table's unit (table_unit) written "%.2f", "-" on the diagonal, "failed" for a
// failed pair and "\u00b7" (a middle dot) for a pair that was not measured (outside the sampled
// rounds, or PairOutcome::not_measured); columns are right-aligned to their widest entry and one
// space apart. When a pair failed, "Failed pairs (receiving <- sending):" follows with a line
// "  <receiving> <- <sending>: <error>" for each failed pair in measured order. When pairs were
// not measured (an interrupted run), a paragraph follows with one line for each of their errors,
// in the order each first came: "<count> pairs not measured: interrupted" ("1 pair" for one).
//
// The round-trip matrix: the server's avg_ms (iperf3 reports microseconds), laid out alike; every
// value is an integer when all measured values are integral, else every value is "%.2f", so that
// the decimal points line up.
//
// "<N> nodes, <R> rounds, <S> s" (singular for one), S with one decimal. With sampled rounds:
// "<N> nodes, <R> of <N-1> rounds (seed <seed>: rounds <r>, ...), <S> s", and one pair at a time
// "<N> nodes, <R> rounds, the pairs of <K> of <N-1> rounds (seed <seed>: rounds <r>, ...), <S> s".
// Then "orvo-mesh <version>, job <id>, started <time>", each part only when it is known (the
// line only when one is).
//
// Node names and errors have their control characters escaped (text::escape_controls).
[[nodiscard]] std::string format_mesh_text(const MeshResult& result);

}  // namespace orvo::mesh
