// The text form of a mesh result: the bandwidth and round-trip matrices and a closing line.
#pragma once

#include <string>

#include "mesh/mesh_result.hpp"
#include "mesh/verdict.hpp"

namespace orvo::mesh {

// The whole text, every line ending in "\n", in parts separated by an empty line:
//
// The verdict: its headline (verdict_headline), then each of its suspect lines (suspect_lines)
// indented by two spaces.
//
// The bandwidth matrix: a heading naming the unit and which way data flows, a header row of the
// sending nodes' names, then a row per receiving node led by its name. A cell is the client's
// avg_bps in the table's unit (table_unit) written "%.2f", "-" on the diagonal, "failed" for a
// failed pair and "\u00b7" (a middle dot) for a pair that was not measured (outside the sampled
// rounds, or PairOutcome::not_measured); columns are right-aligned to their widest entry and one
// space apart. Then, each paragraph only when it has a line:
//   "Nodes without a server:" and a line "  <node>: <MeshNode::error>" for each such node, in
//   the nodes' order;
//   "Failed pairs (receiving <- sending):" and a line "  <receiving> <- <sending>: <error>" for
//   each failed pair in measured order, but for those whose error is no_server_error of their
//   sending node;
//   those counted: one line for each node whose pairs failed with no_server_error, "6 pairs
//   failed: no server on node4", then one for each reason pairs were not measured (an
//   interrupted run), "<count> pairs not measured: interrupted", each in the order it first came
//   ("1 pair" for one).
// A pair measured more than once (retried) is shown and judged by its last outcome only: one
// measured after a retry shows as any measured pair, one that failed every try lists its last
// error.
//
// With a baseline (Verdict::baseline), the change matrix: "Change from the baseline of <its
// start> in % (rows: ...)" (" of <start>" only when it is known), laid out alike, each measured
// pair's Verdict::change_percent written "%+.1f" ("+1.2", "-45.0"), a middle dot for one the
// baseline did not measure; then, each when it names a node, "Nodes only in this run: <node>,
// ..." and "Nodes only in the baseline: <node>, ...".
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
[[nodiscard]] std::string format_mesh_text(const MeshResult& result, const Verdict& verdict);

}  // namespace orvo::mesh
