// Tests of the text form of a mesh result: the matrices, their unit, the failures and the summary.
#include "mesh/mesh_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "mesh/sample_results.hpp"
#include "support/source_tree.hpp"

// Each case names only the fields it sets; the others are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::mesh {
namespace {

using testing::failed;
using testing::measured;
using testing::numbered_nodes;
using testing::text_of;

// The direction for std::nextafter below, which then gives the smallest double above 1e9.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The bandwidth matrix: from its heading, after the verdict, to the next empty line.
std::string bandwidth_section(const std::string& text) {
  // Searching for the heading skips the verdict and any failure lines above it, however many there
  // are.
  const std::size_t start = text.find("Bandwidth in");
  // With no heading the section is empty, so a mismatch shows the whole expected matrix.
  if (start == std::string::npos) return "";
  // The length stops after the first newline of the next "\n\n", keeping the matrix's last newline
  // and dropping the empty line; if no empty line follows, npos + 1 wraps to 0, the length wraps
  // to a huge count and substr takes the rest of the text.
  return text.substr(start, text.find("\n\n", start) + 1 - start);
}

// Compares the full text of the shared three-node sample with a golden file from the source tree.
TEST(FormatMeshText, ThreeNodesWithOneFailure) {
  EXPECT_EQ(text_of(testing::three_nodes_one_failure()),
            orvo::testing::golden("mesh_text_three_nodes.txt"));
}

// The first index of measured or failed picks the row and the second the column: measured(0, 1,
// 1e9, 20) puts 1000.00 at row node1, column node2, and failed(1, 0, ...) is listed as node2 <-
// node1. Failed pairs are listed in the order given, and when a pair appears more than once the
// last entry wins: in the retried case (0, 1) fails, then measures 2e6 and shows 2.00, while (1,
// 0) fails twice and keeps its last message.
TEST(FormatMeshText, WritesWholeText) {
  struct Case {
    std::string_view name;
    MeshResult result;
    std::string_view text;
  };
  // Worked numbers: in the interrupted case the only measured figure is 2e9, so the median is 2.00
  // Gbps and the slow limit half of it, 1.00; in the node3 case the two measured 1e9 figures give
  // 1000.00 and 500.00 Mbps, and a largest figure of exactly 1e9 keeps the unit at Mbps. Elapsed
  // times print to one decimal: 5.05 as 5.0, 15.36 as 15.4, 0.25 as 0.2.
  const Case cases[] = {
      {"one node: no pairs, no failures",
       {.nodes = numbered_nodes(1), .rounds = 0, .elapsed_s = 0.25},
       "Verdict: no pairs to measure\n"
       "\n"
       "Bandwidth in Mbps (rows: receiving node, columns: sending node)\n"
       "      node1\n"
       "node1     -\n"
       "\n"
       "Round trip in \u00b5s (rows: receiving node, columns: sending node)\n"
       "      node1\n"
       "node1     -\n"
       "\n"
       "1 node, 0 rounds, 0.2 s\n"},
      {"integral round trips, megabits",
       {.nodes = numbered_nodes(2),
        .pairs = {measured(0, 1, 1e9, 20), measured(1, 0, 5e8, 30)},
        .rounds = 1,
        .elapsed_s = 5.05},
       "Verdict: all 2 pairs measured, none slow\n"
       "\n"
       "Bandwidth in Mbps (rows: receiving node, columns: sending node)\n"
       "       node1   node2\n"
       "node1      - 1000.00\n"
       "node2 500.00       -\n"
       "\n"
       "Round trip in \u00b5s (rows: receiving node, columns: sending node)\n"
       "      node1 node2\n"
       "node1     -    20\n"
       "node2    30     -\n"
       "\n"
       "2 nodes, 1 round, 5.0 s\n"},
      {"all failed, errors in measured order",
       {.schedule = Schedule::kSerial,
        .nodes = numbered_nodes(2),
        .pairs = {failed(1, 0, "no port from node1's server within 15 s"),
                  failed(0, 1, "iperf3 error: timed out")},
        .rounds = 2,
        .elapsed_s = 15.36},
       "Verdict: no pair measured; 2 failed\n"
       "  node1: failed on 2 of 2 pairs: no port from node1's server within 15 s\n"
       "  node2: failed on 2 of 2 pairs: no port from node1's server within 15 s\n"
       "\n"
       "Bandwidth in Mbps (rows: receiving node, columns: sending node)\n"
       "       node1  node2\n"
       "node1      - failed\n"
       "node2 failed      -\n"
       "\n"
       "Failed pairs (receiving <- sending):\n"
       "  node2 <- node1: no port from node1's server within 15 s\n"
       "  node1 <- node2: iperf3 error: timed out\n"
       "\n"
       "Round trip in \u00b5s (rows: receiving node, columns: sending node)\n"
       "       node1  node2\n"
       "node1      - failed\n"
       "node2 failed      -\n"
       "\n"
       "2 nodes, 2 rounds, 15.4 s\n"},
      {"one sampled round: the others not measured and no failure; the run named",
       {.nodes = numbered_nodes(3),
        .pairs = {measured(0, 2, 1e9, 20), measured(1, 0, 1e9, 20), measured(2, 1, 1e9, 20)},
        .rounds = 1,
        .elapsed_s = 6.01,
        .sampled_rounds = {2},
        .seed = 42,
        .version = "0.1.0",
        .job_id = "12",
        .started_at = "2026-12-17T15:04:05Z"},
       "Verdict: all 3 pairs measured, none slow\n"
       "\n"
       "Bandwidth in Mbps (rows: receiving node, columns: sending node)\n"
       "        node1   node2   node3\n"
       "node1       -       \u00b7 1000.00\n"
       "node2 1000.00       -       \u00b7\n"
       "node3       \u00b7 1000.00       -\n"
       "\n"
       "Round trip in \u00b5s (rows: receiving node, columns: sending node)\n"
       "      node1 node2 node3\n"
       "node1     -     \u00b7    20\n"
       "node2    20     -     \u00b7\n"
       "node3     \u00b7    20     -\n"
       "\n"
       "3 nodes, 1 of 2 rounds (seed 42: round 2), 6.0 s\n"
       "orvo-mesh 0.1.0, job 12, started 2026-12-17T15:04:05Z\n"},
      {"interrupted: the failures listed, the pairs not measured marked and counted",
       {.nodes = numbered_nodes(3),
        .pairs = {measured(0, 1, 2e9, 20), failed(1, 2, "iperf3 error: refused"),
                  not_measured(2, 0, "interrupted"), not_measured(0, 2, "interrupted"),
                  not_measured(1, 0, "interrupted"), not_measured(2, 1, "interrupted")},
        .rounds = 1,
        .elapsed_s = 3.3},
       "Verdict: 0 of 1 pair slow (below 1.00 Gbps, half the median 2.00 Gbps); 1 failed; 4 not "
       "measured\n"
       "\n"
       "Bandwidth in Gbps (rows: receiving node, columns: sending node)\n"
       "      node1 node2  node3\n"
       "node1     -  2.00      \u00b7\n"
       "node2     \u00b7     - failed\n"
       "node3     \u00b7     \u00b7      -\n"
       "\n"
       "Failed pairs (receiving <- sending):\n"
       "  node2 <- node3: iperf3 error: refused\n"
       "\n"
       "4 pairs not measured: interrupted\n"
       "\n"
       "Round trip in \u00b5s (rows: receiving node, columns: sending node)\n"
       "      node1 node2  node3\n"
       "node1     -    20      \u00b7\n"
       "node2     \u00b7     - failed\n"
       "node3     \u00b7     \u00b7      -\n"
       "\n"
       "3 nodes, 1 round, 3.3 s\n"},
      {"one pair not measured",
       {.nodes = numbered_nodes(2),
        .pairs = {measured(0, 1, 2e6, 20), not_measured(1, 0, "interrupted")},
        .rounds = 1,
        .elapsed_s = 1},
       "Verdict: 0 of 1 pair slow (below 1.00 Mbps, half the median 2.00 Mbps); 0 failed; 1 not "
       "measured\n"
       "\n"
       "Bandwidth in Mbps (rows: receiving node, columns: sending node)\n"
       "      node1 node2\n"
       "node1     -  2.00\n"
       "node2     \u00b7     -\n"
       "\n"
       "1 pair not measured: interrupted\n"
       "\n"
       "Round trip in \u00b5s (rows: receiving node, columns: sending node)\n"
       "      node1 node2\n"
       "node1     -    20\n"
       "node2     \u00b7     -\n"
       "\n"
       "2 nodes, 1 round, 1.0 s\n"},
      {"a node without a server: named once, its pairs counted, after the other failures",
       {.nodes = {{.name = "node1"},
                  {.name = "node2"},
                  {.name = "node3", .error = "iperf3 not found on PATH"}},
        .pairs = {failed(0, 2, no_server_error("node3")), failed(0, 1, "iperf3 error: refused"),
                  measured(1, 0, 1e9, 20), failed(1, 2, no_server_error("node3")),
                  measured(2, 0, 1e9, 20), not_measured(2, 1, "interrupted")},
        .rounds = 2,
        .elapsed_s = 10},
       "Verdict: 0 of 2 pairs slow (below 500.00 Mbps, half the median 1000.00 Mbps); 3 failed; 1 "
       "not measured\n"
       "  node3: failed on 2 of 3 pairs: iperf3 not found on PATH\n"
       "\n"
       "Bandwidth in Mbps (rows: receiving node, columns: sending node)\n"
       "        node1  node2  node3\n"
       "node1       - failed failed\n"
       "node2 1000.00      - failed\n"
       "node3 1000.00      \u00b7      -\n"
       "\n"
       "Nodes without a server:\n"
       "  node3: iperf3 not found on PATH\n"
       "\n"
       "Failed pairs (receiving <- sending):\n"
       "  node1 <- node2: iperf3 error: refused\n"
       "\n"
       "2 pairs failed: no server on node3\n"
       "1 pair not measured: interrupted\n"
       "\n"
       "Round trip in \u00b5s (rows: receiving node, columns: sending node)\n"
       "      node1  node2  node3\n"
       "node1     - failed failed\n"
       "node2    20      - failed\n"
       "node3    20      \u00b7      -\n"
       "\n"
       "3 nodes, 2 rounds, 10.0 s\n"},
      {"retried: the last try alone, measured or failed",
       {.nodes = numbered_nodes(2),
        .pairs = {failed(0, 1, "iperf3 error: refused"), failed(1, 0, "iperf3 error: timed out"),
                  measured(0, 1, 2e6, 20), failed(1, 0, "the client wrote no result")},
        .rounds = 2,
        .elapsed_s = 10},
       "Verdict: 0 of 1 pair slow (below 1.00 Mbps, half the median 2.00 Mbps); 1 failed\n"
       "\n"
       "Bandwidth in Mbps (rows: receiving node, columns: sending node)\n"
       "       node1 node2\n"
       "node1      -  2.00\n"
       "node2 failed     -\n"
       "\n"
       "Failed pairs (receiving <- sending):\n"
       "  node2 <- node1: the client wrote no result\n"
       "\n"
       "Round trip in \u00b5s (rows: receiving node, columns: sending node)\n"
       "       node1 node2\n"
       "node1      -    20\n"
       "node2 failed     -\n"
       "\n"
       "2 nodes, 2 rounds, 10.0 s\n"},
  };
  // A pair not measured is a middle dot, and such pairs are counted per reason on one line. Pairs
  // failed for want of a server are counted, not listed, and the node gets its own section; its
  // per-node count leaves out the pair not measured, so node3 shows 2 of 3: two failures and one
  // measured pair.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With three nodes and sampled_rounds {2} the summary reads 1 of 2 rounds, a total that is no
    // field of the result; the last line with version, job and start time appears only when they
    // are set.
    EXPECT_EQ(text_of(c.result), c.text);
  }
}

// The closing lines: which rounds were measured, of how many, chosen by which seed, and what is
// known of the run.
TEST(FormatMeshText, NamesTheRoundsMeasuredAndTheRun) {
  // Only the text after the last empty line is compared, which is the closing summary.
  struct Case {
    std::string_view name;
    MeshResult result;
    std::string_view summary;
  };
  // Eight nodes give a total of 7 rounds in each case. Without sampled rounds no seed is shown;
  // with them the rounds follow the seed, which prints in full even at the largest unsigned 64-bit
  // value. A serial schedule reports its rounds, then the sampled rounds whose pairs were taken
  // one at a time. Fields left empty, such as job_id, drop out of the last line.
  const Case cases[] = {
      {"every round: no seed",
       {.nodes = numbered_nodes(8), .rounds = 7, .elapsed_s = 36, .version = "0.1.0"},
       "8 nodes, 7 rounds, 36.0 s\norvo-mesh 0.1.0\n"},
      {"three of seven rounds",
       {.nodes = numbered_nodes(8),
        .rounds = 3,
        .elapsed_s = 11,
        .sampled_rounds = {2, 5, 6},
        .seed = 42,
        .version = "0.1.0",
        .job_id = "981",
        .started_at = "2026-12-17T15:04:05Z"},
       "8 nodes, 3 of 7 rounds (seed 42: rounds 2, 5, 6), 11.0 s\n"
       "orvo-mesh 0.1.0, job 981, started 2026-12-17T15:04:05Z\n"},
      {"sampled rounds' pairs one at a time",
       {.schedule = Schedule::kSerial,
        .nodes = numbered_nodes(8),
        .rounds = 16,
        .elapsed_s = 90,
        .sampled_rounds = {1, 7},
        .seed = 18446744073709551615ULL,
        .version = "0.1.0",
        .started_at = "2026-12-17T15:04:05Z"},
       "8 nodes, 16 rounds, the pairs of 2 of 7 rounds (seed 18446744073709551615: rounds 1, 7), "
       "90.0 s\n"
       "orvo-mesh 0.1.0, started 2026-12-17T15:04:05Z\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = text_of(c.result);
    const std::size_t last_part = text.rfind("\n\n");
    // The assertion stops the case before substr could run on npos + 2.
    ASSERT_NE(last_part, std::string::npos);
    EXPECT_EQ(text.substr(last_part + 2), c.summary);
  }
}

// Looks only at the bandwidth matrix, where one unit serves every cell.
TEST(FormatMeshText, ChoosesOneUnitAndMarksEachCell) {
  struct Case {
    std::string_view name;
    MeshResult result;
    std::string_view bandwidth;
  };
  // The smallest double above 1e9 already moves every cell to Gbps, 5e8 shown as 0.50; a failed
  // pair's 5e9 leaves the unit at Mbps; widths count characters, so the two-byte œ counts once and
  // nœud1 lines up with node2; of two outcomes for one pair the later one is shown.
  const Case cases[] = {
      {"largest just above 1e9: gigabits for every cell",
       {.nodes = numbered_nodes(2),
        .pairs = {measured(0, 1, std::nextafter(1e9, kInf), 20), measured(1, 0, 5e8, 30)}},
       "Bandwidth in Gbps (rows: receiving node, columns: sending node)\n"
       "      node1 node2\n"
       "node1     -  1.00\n"
       "node2  0.50     -\n"},
      {"a failed pair's figures do not choose the unit",
       {.nodes = numbered_nodes(2),
        .pairs = {measured(0, 1, 9.5e8, 20),
                  {.client = 1, .server = 0, .result = {.avg_bps = 5e9}, .error = "refused"}}},
       "Bandwidth in Mbps (rows: receiving node, columns: sending node)\n"
       "       node1  node2\n"
       "node1      - 950.00\n"
       "node2 failed      -\n"},
      {"a pair not measured is a middle dot; names align by characters",
       {.nodes = {{.name = "n\u0153ud1"}, {.name = "node2"}, {.name = "n3"}},
        .pairs = {measured(0, 1, 2e9, 20), measured(2, 0, 3e9, 20), measured(1, 2, 4e9, 20),
                  measured(2, 1, 5e9, 20), measured(1, 0, 6e9, 20)}},
       "Bandwidth in Gbps (rows: receiving node, columns: sending node)\n"
       "      n\u0153ud1 node2   n3\n"
       "n\u0153ud1     -  2.00    \u00b7\n"
       "node2  6.00     - 4.00\n"
       "n3     3.00  5.00    -\n"},
      {"measured twice: the last outcome",
       {.nodes = numbered_nodes(2),
        .pairs = {failed(0, 1, "refused"), measured(1, 0, 2e6, 20), measured(0, 1, 3e6, 20)}},
       "Bandwidth in Mbps (rows: receiving node, columns: sending node)\n"
       "      node1 node2\n"
       "node1     -  3.00\n"
       "node2  2.00     -\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bandwidth_section(text_of(c.result)), c.bandwidth);
  }
}

// As the expected strings show, ESC and 0xff become \x1b and \xff, BEL becomes \a and a newline
// inside an error becomes \n, so an error cannot begin a line of its own.
TEST(FormatMeshText, EscapesControlsInNamesAndErrors) {
  const MeshResult result{
      .nodes = {{.name = "a\x1b]0;x\x07"}, {.name = "b", .error = "gone\x1b[2J"}},
      .pairs = {failed(0, 1, "iperf3 error: bad\nError: forged \x1b[2J\xff"),
                measured(1, 0, 1e6, 2)},
  };
  const std::string text = text_of(result);
  // None of the raw bytes is left anywhere in the text.
  EXPECT_EQ(text.find_first_of("\x1b\x07\xff"), std::string::npos) << text;
  // The failure line keeps its two-space indent and the whole escaped error on one line.
  EXPECT_NE(text.find("\n  a\\x1b]0;x\\a <- b: iperf3 error: bad\\nError: forged \\x1b[2J\\xff\n"),
            std::string::npos)
      << text;
  // A node's own error is escaped the same way where it is listed.
  EXPECT_NE(text.find("\n  b: gone\\x1b[2J\n"), std::string::npos) << text;
  // The escaped name is what the columns are aligned to.
  EXPECT_EQ(bandwidth_section(text),
            "Bandwidth in Mbps (rows: receiving node, columns: sending node)\n"
            "            a\\x1b]0;x\\a      b\n"
            "a\\x1b]0;x\\a           - failed\n"
            "b                  1.00      -\n");
}

}  // namespace
}  // namespace orvo::mesh

namespace orvo::mesh {
namespace {

// With a baseline: the verdict names the slow pairs and their suspects first, and a matrix of the
// changes follows the bandwidth matrix, then the nodes of one run and not the other.
TEST(FormatMeshText, LeadsWithTheVerdictAndShowsTheChangesFromABaseline) {
  // The six figures sort to 1, 1, 7, 10, 10 and 10.5 Gbps, so the median is 8.50 and the slow
  // limit 4.25; both 1.00 figures fall under it, and 7.00 counts as slow only through the
  // baseline, which makes three of six.
  const MeshResult result{
      .nodes = testing::numbered_nodes(3),
      .pairs = {testing::measured(0, 1, 10e9, 20), testing::measured(1, 2, 1e9, 20),
                testing::measured(2, 0, 10e9, 20), testing::measured(0, 2, 1e9, 20),
                testing::measured(1, 0, 10.5e9, 20), testing::measured(2, 1, 7e9, 20)},
      .rounds = 2,
      .elapsed_s = 10};
  // Baseline pairs match by name: node3 with server node2 was 10e9 and is now 7e9, a 30.0% drop,
  // beyond the 20% the verdict names for default options; pairs with no baseline entry show a
  // middle dot, and node4, absent from this run, is listed on its own.
  const Baseline baseline{.started_at = "2026-12-10T09:00:00Z",
                          .nodes = {"node1", "node2", "node3", "node4"},
                          .pairs = {{.client = "node1", .server = "node2", .bps = 10e9},
                                    {.client = "node2", .server = "node1", .bps = 10e9},
                                    {.client = "node3", .server = "node2", .bps = 10e9},
                                    {.client = "node2", .server = "node3", .bps = 10e9}}};
  // Both figures with node3 as sender are 1.00, against 10, 10, 10.5 and 7 elsewhere, whose median
  // is 10.25, so node3 is named as the suspect and the 30% drop is put to that one link.
  EXPECT_EQ(format_mesh_text(result, judge_mesh(result, {}, &baseline)),
            "Verdict: 3 of 6 pairs slow (below 4.25 Gbps, half the median 8.50 Gbps, or down more "
            "than 20% from the baseline); 0 failed\n"
            "  node3: sending slow on 2 of 2 pairs, median 1.00 Gbps against 10.25 elsewhere\n"
            "  node3 <- node2: 7.00 Gbps, down 30.0% from the baseline, this link only\n"
            "\n"
            "Bandwidth in Gbps (rows: receiving node, columns: sending node)\n"
            "      node1 node2 node3\n"
            "node1     - 10.00  1.00\n"
            "node2 10.50     -  1.00\n"
            "node3 10.00  7.00     -\n"
            "\n"
            "Change from the baseline of 2026-12-10T09:00:00Z in % (rows: receiving node, "
            "columns: sending node)\n"
            "      node1 node2 node3\n"
            "node1     -  +0.0     \u00b7\n"
            "node2  +5.0     - -90.0\n"
            "node3     \u00b7 -30.0     -\n"
            "\n"
            "Nodes only in the baseline: node4\n"
            "\n"
            "Round trip in \u00b5s (rows: receiving node, columns: sending node)\n"
            "      node1 node2 node3\n"
            "node1     -    20    20\n"
            "node2    20     -    20\n"
            "node3    20    20     -\n"
            "\n"
            "3 nodes, 2 rounds, 10.0 s\n");
}

}  // namespace
}  // namespace orvo::mesh
