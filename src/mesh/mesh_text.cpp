// Formatting a mesh result as text matrices.
#include "mesh/mesh_text.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "iperf/result_format.hpp"
#include "mesh/mesh_matrix.hpp"
#include "mesh/verdict.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace orvo::mesh {
namespace {

constexpr std::string_view kDiagonal = "-";
constexpr std::string_view kFailed = "failed";
// A pair without an outcome: outside the sampled rounds, or not reached.
constexpr std::string_view kNotMeasured = "\u00b7";
constexpr std::string_view kDirections = "(rows: receiving node, columns: sending node)";

// Columns are as wide as their widest entry in characters, not bytes, so that a name beyond
// ASCII still lines up.
std::size_t width_of(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    text.remove_prefix(text::decode_utf8(text).size);
    ++width;
  }
  return width;
}

void append_padded(std::string& out, std::string_view entry, std::size_t width, bool right) {
  const std::size_t padding = width - width_of(entry);
  if (!right) out += entry;
  out.append(padding, ' ');
  if (right) out += entry;
}

// A matrix's entries, row-major, in one buffer: a large matrix holds millions of short entries,
// which as strings of their own would take 32 bytes each before their text.
class Entries {
 public:
  explicit Entries(std::size_t count) { ends_.reserve(count); }
  void add(std::string_view entry) {
    text_ += entry;
    ends_.push_back(text_.size());
  }
  [[nodiscard]] std::string_view at(std::size_t index) const {
    const std::size_t start = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(start, ends_[index] - start);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// One matrix appended to `out`: the heading line, the header row of sending nodes and a row per
// receiving node. `cell` gives the entry of a measured pair.
void append_matrix(std::string& out, const MeshResult& result, const PairMatrix& matrix,
                   std::string_view heading,
                   const std::function<std::string(const PairOutcome&)>& cell) {
  const std::size_t size = matrix.size();
  std::vector<std::string> names;
  names.reserve(size);
  for (const MeshNode& node : result.nodes) names.push_back(text::escape_controls(node.name));

  std::size_t name_width = 0;
  std::vector<std::size_t> widths(size);
  for (std::size_t column = 0; column < size; ++column) {
    widths[column] = width_of(names[column]);
    name_width = std::max(name_width, widths[column]);
  }
  Entries entries(size * size);
  std::size_t wide_bytes = 0;  // the bytes beyond one a character, of the entries and names
  for (std::size_t row = 0; row < size; ++row) {
    for (std::size_t column = 0; column < size; ++column) {
      const PairOutcome* pair = matrix.at(row, column);
      if (row == column) {
        entries.add(kDiagonal);
      } else if (pair == nullptr || pair->not_measured) {
        entries.add(kNotMeasured);
      } else if (pair->failed()) {
        entries.add(kFailed);
      } else {
        entries.add(cell(*pair));
      }
      const std::string_view entry = entries.at(row * size + column);
      const std::size_t width = width_of(entry);
      widths[column] = std::max(widths[column], width);
      wide_bytes += entry.size() - width;
    }
  }

  // The text's exact size, so that a large matrix is written into one buffer, never copied to a
  // larger one as it grows: each line's padded entries and names, one space before each entry.
  std::size_t line_bytes = name_width + 1;
  for (const std::size_t width : widths) line_bytes += width + 1;
  for (const std::string& name : names) wide_bytes += 2 * (name.size() - width_of(name));
  const std::size_t end = out.size() + heading.size() + 1 + line_bytes * (size + 1) + wide_bytes;
  out.reserve(end);
  out += heading;
  out += '\n';
  out.append(name_width, ' ');
  for (std::size_t column = 0; column < size; ++column) {
    out += ' ';
    append_padded(out, names[column], widths[column], true);
  }
  out += '\n';
  for (std::size_t row = 0; row < size; ++row) {
    append_padded(out, names[row], name_width, false);
    for (std::size_t column = 0; column < size; ++column) {
      out += ' ';
      append_padded(out, entries.at(row * size + column), widths[column], true);
    }
    out += '\n';
  }
  assert(out.size() == end);
}

void append_bandwidth_matrix(std::string& out, const MeshResult& result, const PairMatrix& matrix) {
  const iperf::BandwidthUnit unit = table_unit(result);
  std::string heading = "Bandwidth in ";
  heading += unit.name;
  heading += ' ';
  heading += kDirections;
  append_matrix(out, result, matrix, heading, [&](const PairOutcome& pair) {
    return iperf::two_decimals(pair.result.avg_bps / unit.divisor);
  });
}

// "  node4: iperf3 not found on PATH" for each node that had no server, in the nodes' order.
std::string nodes_without_server(const MeshResult& result) {
  std::string out;
  for (const MeshNode& node : result.nodes) {
    if (node.error.empty()) continue;
    out += "  ";
    out += text::escape_controls(node.name);
    out += ": ";
    out += text::escape_controls(node.error);
    out += '\n';
  }
  if (out.empty()) return out;
  return "Nodes without a server:\n" + out;
}

// Whether the pair is its pair's last outcome, the one the matrix shows: a pair measured again
// after a failure is judged by its last try alone.
bool last_outcome(const PairMatrix& matrix, const PairOutcome& pair) {
  return matrix.at(pair.client, pair.server) == &pair;
}

// A pair that failed because its sending node had no server: counted, as that node's own line
// says why, rather than listed one by one (a node of a large allocation fails N-1 pairs).
bool failed_for_want_of_server(const MeshResult& result, const PairOutcome& pair) {
  return pair.failed() && !pair.not_measured &&
         pair.error == no_server_error(result.nodes[pair.server].name);
}

std::string failed_pairs(const MeshResult& result, const PairMatrix& matrix) {
  std::string out;
  for (const PairOutcome& pair : result.pairs) {
    if (!pair.failed() || pair.not_measured || !last_outcome(matrix, pair) ||
        failed_for_want_of_server(result, pair)) {
      continue;
    }
    out += "  ";
    out += text::escape_controls(direction_label(result, pair));
    out += ": ";
    out += text::escape_controls(pair.error);
    out += '\n';
  }
  if (out.empty()) return out;
  return "Failed pairs (receiving <- sending):\n" + out;
}

std::string counted(std::size_t count, std::string_view noun) {
  std::string out = std::to_string(count);
  out += ' ';
  out += noun;
  if (count != 1) out += 's';
  return out;
}

// The pairs that `include` takes, grouped by their error, in the order each error first came:
// one line "<count> pairs<verb><error>" a group, as a large matrix may hold thousands.
std::string counted_pairs(const MeshResult& result, const PairMatrix& matrix, std::string_view verb,
                          const std::function<bool(const PairOutcome&)>& include) {
  std::vector<std::pair<std::string_view, std::size_t>> groups;
  for (const PairOutcome& pair : result.pairs) {
    if (!last_outcome(matrix, pair) || !include(pair)) continue;
    const auto group = std::ranges::find(groups, std::string_view(pair.error),
                                         &std::pair<std::string_view, std::size_t>::first);
    if (group == groups.end()) {
      groups.emplace_back(pair.error, 1);
    } else {
      ++group->second;
    }
  }
  std::string out;
  for (const auto& [error, count] : groups) {
    out += counted(count, "pair");
    out += verb;
    out += text::escape_controls(error);
    out += '\n';
  }
  return out;
}

// "6 pairs failed: no server on node4" a node without a server, then "8 pairs not measured:
// interrupted" a reason the run did not measure pairs.
std::string counted_failures(const MeshResult& result, const PairMatrix& matrix) {
  return counted_pairs(
             result, matrix, " failed: ",
             [&](const PairOutcome& pair) { return failed_for_want_of_server(result, pair); }) +
         counted_pairs(result, matrix, " ",
                       [](const PairOutcome& pair) { return pair.not_measured; });
}

void append_round_trip_matrix(std::string& out, const MeshResult& result,
                              const PairMatrix& matrix) {
  const bool integral = round_trips_integral(result);
  append_matrix(out, result, matrix,
                std::string("Round trip in \u00b5s ") + std::string(kDirections),
                [&](const PairOutcome& pair) {
                  return round_trip_text(pair.server_result.avg_ms, integral);
                });
}

// "3 of 7 rounds (seed 42: rounds 2, 5, 6)": which of the N-1 rounds were measured.
std::string sampled_rounds(const MeshResult& result, std::size_t measured) {
  const std::size_t all = result.nodes.size() < 2 ? 0 : result.nodes.size() - 1;
  std::string out = std::to_string(measured) + " of " + counted(all, "round") + " (seed " +
                    std::to_string(result.seed.value_or(0)) + ": " +
                    (result.sampled_rounds.size() == 1 ? "round " : "rounds ");
  for (std::size_t i = 0; i < result.sampled_rounds.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(result.sampled_rounds[i]);
  }
  return out + ")";
}

// "3 nodes, 2 rounds, 11.0 s"; with sampled rounds "8 nodes, 3 of 7 rounds (seed 42: rounds 2,
// 5, 6), 11.0 s", or, one pair at a time, "8 nodes, 24 rounds, the pairs of 3 of 7 rounds (...)".
std::string summary_line(const MeshResult& result) {
  std::string rounds;
  if (result.sampled_rounds.empty()) {
    rounds = counted(result.rounds, "round");
  } else if (result.schedule == Schedule::kRounds) {
    rounds = sampled_rounds(result, result.rounds);
  } else {
    rounds = counted(result.rounds, "round") + ", the pairs of " +
             sampled_rounds(result, result.sampled_rounds.size());
  }
  return counted(result.nodes.size(), "node") + ", " + rounds + ", " +
         one_decimal(result.elapsed_s) + " s\n";
}

// "orvo-mesh 0.1.0, job 1234, started 2026-12-17T15:04:05Z", each part only when it is known.
std::string run_line(const MeshResult& result) {
  std::string out;
  const auto part = [&](std::string_view label, const std::string& value) {
    if (value.empty()) return;
    if (!out.empty()) out += ", ";
    out += label;
    out += text::escape_controls(value);
  };
  part("orvo-mesh ", result.version);
  part("job ", result.job_id);
  part("started ", result.started_at);
  return out.empty() ? out : out + '\n';
}

// The headline and a line a suspect, indented.
std::string verdict_paragraph(const MeshResult& result, const Verdict& verdict) {
  std::string out = verdict_headline(result, verdict) + '\n';
  for (const std::string& line : suspect_lines(result, verdict)) out += "  " + line + '\n';
  return out;
}

std::string signed_one_decimal(double value) {
  std::array<char, 320> buffer{};
  const int length = std::snprintf(buffer.data(), buffer.size(), "%+.1f", value);
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// The change of each pair from the baseline in percent, a middle dot for one the baseline did
// not measure; then the nodes of one run and not the other.
void append_change_matrix(std::string& out, const MeshResult& result, const PairMatrix& matrix,
                          const Verdict& verdict) {
  const BaselineComparison& baseline = *verdict.baseline;
  std::string heading = "Change from the baseline";
  if (!baseline.started_at.empty()) {
    heading += " of " + text::escape_controls(baseline.started_at);
  }
  heading += " in % ";
  heading += kDirections;
  const PairOutcome* first = result.pairs.data();
  append_matrix(out, result, matrix, heading, [&](const PairOutcome& pair) {
    const std::optional<double> change =
        verdict.change_percent[static_cast<std::size_t>(&pair - first)];
    return change ? signed_one_decimal(*change) : std::string(kNotMeasured);
  });
  const auto names = [](std::string_view label, const std::vector<std::string>& nodes) {
    if (nodes.empty()) return std::string();
    std::string line(label);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      line += i == 0 ? " " : ", ";
      line += text::escape_controls(nodes[i]);
    }
    return line + '\n';
  };
  const std::string only = names("Nodes only in this run:", baseline.only_here) +
                           names("Nodes only in the baseline:", baseline.only_there);
  if (!only.empty()) {
    out += '\n';
    out += only;
  }
}

}  // namespace

std::string format_mesh_text(const MeshResult& result, const Verdict& verdict) {
  const PairMatrix matrix(result);
  std::string out = verdict_paragraph(result, verdict);
  out += '\n';
  append_bandwidth_matrix(out, result, matrix);
  for (const std::string& paragraph : {nodes_without_server(result), failed_pairs(result, matrix),
                                       counted_failures(result, matrix)}) {
    if (paragraph.empty()) continue;
    out += '\n';
    out += paragraph;
  }
  out += '\n';
  if (verdict.baseline) {
    append_change_matrix(out, result, matrix, verdict);
    out += '\n';
  }
  append_round_trip_matrix(out, result, matrix);
  out += '\n';
  out += summary_line(result);
  out += run_line(result);
  return out;
}

}  // namespace orvo::mesh
