// Formatting a mesh result as one JSON document.
#include "mesh/mesh_json.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "iperf/result_json.hpp"
#include "json/writer.hpp"

namespace orvo::mesh {
namespace {

// The document's indentation: two spaces a level.
std::string indent(int depth) { return std::string(static_cast<std::size_t>(depth) * 2, ' '); }

// Writes only the indent, the quoted key and ": ". The value and any separator are left to the
// caller, so every member writer ends without a comma or newline, and the enclosing code adds
// ",\n" between members and "\n" after the last one.
void append_key(std::string& out, int depth, std::string_view key) {
  out += indent(depth);
  json::append_string(out, key);
  out += ": ";
}

void append_string_member(std::string& out, int depth, std::string_view key,
                          std::string_view value) {
  append_key(out, depth, key);
  json::append_string(out, value);
}

orvo::Expected<void> append_number_member(std::string& out, int depth, std::string_view key,
                                          double value) {
  // The same failure as format_json's, so that both forms fail alike.
  if (orvo::Expected<void> finite = json::require_finite(value); !finite) return finite;
  // The key is appended only after the check passes, so a number that fails leaves no dangling key
  // in `out`.
  append_key(out, depth, key);
  json::append_number(out, value);
  return {};
}

// format_json's object as the value of a member at `depth`: its lines after the first indented
// to that depth and its final newline dropped. Its strings hold no raw line break (JSON escapes
// them), so every "\n" in it ends a line.
orvo::Expected<void> append_result_member(std::string& out, int depth, std::string_view key,
                                          const iperf::NetworkResult& result) {
  orvo::Expected<std::string> object = iperf::format_json(result);
  if (!object) return std::unexpected(object.error());
  // Drops the newline that ends format_json's text, so the closing brace is the object's last byte
  // and the caller can follow it with ",\n" or "\n".
  object->pop_back();
  append_key(out, depth, key);
  const std::string prefix = indent(depth);
  // Worked example at depth 3: "{\n  \"a\": 1\n}" becomes "{\n" + six spaces + "  \"a\": 1\n" +
  // six spaces + "}". The first line stays on the key's line, and each later line gets the depth's
  // prefix before its own indentation.
  for (const char byte : *object) {
    out += byte;
    if (byte == '\n') out += prefix;
  }
  return {};
}

// "[\n", each element at depth + 1 followed by ",\n" or "\n", then the closing bracket at
// `depth`; "[]" when there is none.
orvo::Expected<void> append_array(std::string& out, int depth, std::size_t count,
                                  const std::function<orvo::Expected<void>(std::size_t)>& element) {
  // An empty array stays on the key's line, with no inner newline or indentation.
  if (count == 0) {
    out += "[]";
    return {};
  }
  out += "[\n";
  for (std::size_t i = 0; i < count; ++i) {
    out += indent(depth + 1);
    // A failing element returns at once and leaves the partial text in `out`; format_mesh_json
    // then returns only the error, not that text.
    if (orvo::Expected<void> written = element(i); !written) return written;
    // Worked example with a count of 2: element 0 is followed by ",\n" and element 1 by "\n", so
    // no comma follows the last element.
    out += i + 1 == count ? "\n" : ",\n";
  }
  out += indent(depth);
  out += ']';
  return {};
}

// Depth 3 because a node is an element of the top-level "nodes" array: the array sits at depth 1,
// its elements at 2 and their members at 3. The opening brace follows the indent that append_array
// already wrote, and the closing brace returns to depth 2.
void append_node(std::string& out, const MeshNode& node) {
  constexpr int kDepth = 3;
  out += "{\n";
  append_string_member(out, kDepth, "name", node.name);
  out += ",\n";
  append_string_member(out, kDepth, "address", node.address);
  out += ",\n";
  append_string_member(out, kDepth, "address_from", node.address_from);
  // A node that had a server has an empty error, so it gets no "error" member at all rather than
  // an empty string.
  if (!node.error.empty()) {
    out += ",\n";
    append_string_member(out, kDepth, "error", node.error);
  }
  out += '\n';
  out += indent(kDepth - 1);
  out += '}';
}

// Depth 3 for the same reason as append_node: pairs are elements of the depth-1 "pairs" array. A
// failed pair writes its "error" in place of both result objects, and "tries" is written either
// way.
orvo::Expected<void> append_pair(std::string& out, const MeshResult& result,
                                 const PairOutcome& pair, std::optional<double> change_percent) {
  constexpr int kDepth = 3;
  out += "{\n";
  append_string_member(out, kDepth, "client", result.nodes[pair.client].name);
  out += ",\n";
  append_string_member(out, kDepth, "server", result.nodes[pair.server].name);
  out += ",\n";
  if (pair.failed()) {
    append_string_member(out, kDepth, "error", pair.error);
  } else {
    // Either result object can fail on a non-finite figure inside it; the failure stops the pair
    // part-way, with no closing brace written.
    if (auto written = append_result_member(out, kDepth, "result", pair.result); !written) {
      return written;
    }
    out += ",\n";
    if (auto written = append_result_member(out, kDepth, "server_result", pair.server_result);
        !written) {
      return written;
    }
  }
  out += ",\n";
  append_key(out, kDepth, "tries");
  // Written as integer digits through to_string, not through append_number_member, so it never
  // takes the finite check.
  out += std::to_string(pair.tries);
  // Only a pair that the verdict compared with the baseline carries a value here; otherwise the
  // member is left out rather than written null.
  if (change_percent) {
    out += ",\n";
    if (auto written = append_number_member(out, kDepth, "change_percent", *change_percent);
        !written) {
      return written;
    }
  }
  out += '\n';
  out += indent(kDepth - 1);
  out += '}';
  return {};
}

// A string member, or null when the value is empty.
void append_optional_string_member(std::string& out, int depth, std::string_view key,
                                   std::string_view value) {
  // An empty value becomes JSON null, so an unknown job or start time is never written as "".
  if (value.empty()) {
    append_key(out, depth, key);
    out += "null";
  } else {
    append_string_member(out, depth, key, value);
  }
}

// Which rounds were measured and how the run is found again: the sampled rounds and their seed,
// the job, the start and the version. Integers are written as their digits, so that a seed
// beyond 2^53 stays exact.
void append_run_members(std::string& out, const MeshResult& result) {
  // Members at depth 1 because these belong directly to the top-level object. The sampled rounds
  // stay on one line, for example "[1, 3]", and become null when every round was measured.
  append_key(out, 1, "sampled_rounds");
  if (result.sampled_rounds.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < result.sampled_rounds.size(); ++i) {
      if (i > 0) out += ", ";
      out += std::to_string(result.sampled_rounds[i]);
    }
    out += ']';
  }
  out += ",\n";
  append_key(out, 1, "seed");
  out += result.seed ? std::to_string(*result.seed) : "null";
  out += ",\n";
  append_optional_string_member(out, 1, "job_id", result.job_id);
  out += ",\n";
  append_optional_string_member(out, 1, "started_at", result.started_at);
  out += ",\n";
  append_string_member(out, 1, "version", result.version);
}

// A member whose value is a number or null.
orvo::Expected<void> append_optional_number_member(std::string& out, int depth,
                                                   std::string_view key,
                                                   std::optional<double> value) {
  // A present value goes through the same finite check as any other number; only an absent one is
  // written null.
  if (value) return append_number_member(out, depth, key, *value);
  append_key(out, depth, key);
  out += "null";
  return {};
}

void append_count_member(std::string& out, int depth, std::string_view key, std::size_t count) {
  append_key(out, depth, key);
  out += std::to_string(count);
}

// An object at `depth`, its members at depth + 1 written by `members`, which separates them.
orvo::Expected<void> append_object(std::string& out, int depth,
                                   const std::function<orvo::Expected<void>()>& members) {
  // The opening brace follows whatever the caller already wrote (a key, or an array element's
  // indent). `members` writes every member line with its own indentation and no trailing newline,
  // which this function then adds before the closing brace.
  out += "{\n";
  if (orvo::Expected<void> written = members(); !written) return written;
  out += '\n';
  out += indent(depth);
  out += '}';
  return {};
}

// Depth 4: "slow" is a member of the verdict at depth 2, its elements sit at 3, and their members
// at 4. The object therefore closes at kDepth - 1.
orvo::Expected<void> append_slow_pair(std::string& out, const MeshResult& result,
                                      const SlowPair& slow) {
  constexpr int kDepth = 4;
  return append_object(out, kDepth - 1, [&]() -> orvo::Expected<void> {
    const PairOutcome& pair = result.pairs[slow.pair];
    append_string_member(out, kDepth, "client", result.nodes[pair.client].name);
    out += ",\n";
    append_string_member(out, kDepth, "server", result.nodes[pair.server].name);
    out += ",\n";
    // The bandwidth shown is the client's avg_bps, the figure that arrived at the receiving node.
    if (auto written = append_number_member(out, kDepth, "bps", pair.result.avg_bps); !written) {
      return written;
    }
    // The drop is present only when a fall from the baseline made this pair slow; otherwise the
    // object ends after "bps".
    if (!slow.drop_percent) return {};
    out += ",\n";
    return append_number_member(out, kDepth, "drop_percent", *slow.drop_percent);
  });
}

std::string_view direction_name(SuspectDirection direction) {
  switch (direction) {
    case SuspectDirection::kSending:
      return "sending";
    case SuspectDirection::kReceiving:
      return "receiving";
    case SuspectDirection::kBoth:
      return "both";
    case SuspectDirection::kFailing:
      return "failing";
  }
  // Reached only for a value outside the four enumerators handled above.
  return "";
}

orvo::Expected<void> append_suspect(std::string& out, const MeshResult& result,
                                    const Verdict& verdict, const Suspect& suspect) {
  constexpr int kDepth = 4;
  if (suspect.kind == Suspect::Kind::kLink) {
    // Looks up the slow-pair entry with the same pair index, through a projection on
    // SlowPair::pair, so the link suspect can reuse its drop. When no entry matches, the result is
    // end() and the drop is omitted below.
    const auto slow = std::ranges::find(verdict.slow, suspect.pair, &SlowPair::pair);
    return append_object(out, kDepth - 1, [&]() -> orvo::Expected<void> {
      append_string_member(out, kDepth, "kind", "link");
      out += ",\n";
      const PairOutcome& pair = result.pairs[suspect.pair];
      append_string_member(out, kDepth, "client", result.nodes[pair.client].name);
      out += ",\n";
      append_string_member(out, kDepth, "server", result.nodes[pair.server].name);
      out += ",\n";
      if (auto written = append_number_member(out, kDepth, "bps", pair.result.avg_bps); !written) {
        return written;
      }
      if (slow == verdict.slow.end() || !slow->drop_percent) return {};
      out += ",\n";
      return append_number_member(out, kDepth, "drop_percent", *slow->drop_percent);
    });
  }
  return append_object(out, kDepth - 1, [&]() -> orvo::Expected<void> {
    append_string_member(out, kDepth, "kind", "node");
    out += ",\n";
    append_string_member(out, kDepth, "node", result.nodes[suspect.node].name);
    out += ",\n";
    append_string_member(out, kDepth, "direction", direction_name(suspect.direction));
    out += ",\n";
    append_count_member(out, kDepth, "pairs", suspect.pairs);
    out += ",\n";
    append_count_member(out, kDepth, "of", suspect.of);
    out += ",\n";
    if (auto written = append_optional_number_member(out, kDepth, "median_bps", suspect.median_bps);
        !written) {
      return written;
    }
    out += ",\n";
    if (auto written =
            append_optional_number_member(out, kDepth, "elsewhere_bps", suspect.elsewhere_bps);
        !written) {
      return written;
    }
    out += ",\n";
    append_optional_string_member(
        out, kDepth, "cause",
        suspect.direction == SuspectDirection::kFailing ? std::string_view(suspect.cause) : "");
    return {};
  });
}

void append_names(std::string& out, int depth, const std::vector<std::string>& names) {
  (void)append_array(out, depth, names.size(), [&](std::size_t i) -> orvo::Expected<void> {
    json::append_string(out, names[i]);
    return {};
  });
}

void append_baseline(std::string& out, const BaselineComparison& baseline) {
  // The baseline object closes at depth 2, like a pair; its members and name arrays sit at depth
  // 3.
  constexpr int kDepth = 3;
  (void)append_object(out, kDepth - 1, [&]() -> orvo::Expected<void> {
    append_optional_string_member(out, kDepth, "started_at", baseline.started_at);
    out += ",\n";
    append_key(out, kDepth, "only_here");
    append_names(out, kDepth, baseline.only_here);
    out += ",\n";
    append_key(out, kDepth, "only_there");
    append_names(out, kDepth, baseline.only_there);
    return {};
  });
}

orvo::Expected<void> append_verdict(std::string& out, const MeshResult& result,
                                    const Verdict& verdict) {
  constexpr int kDepth = 2;
  append_key(out, 1, "verdict");
  return append_object(out, 1, [&]() -> orvo::Expected<void> {
    // The status is written as its enumerator's integer value, not as a name.
    append_count_member(out, kDepth, "status", static_cast<std::size_t>(verdict.status));
    out += ",\n";
    if (auto written =
            append_optional_number_member(out, kDepth, "threshold_bps", verdict.threshold_bps);
        !written) {
      return written;
    }
    out += ",\n";
    append_string_member(
        out, kDepth, "rule",
        verdict.rule == ThresholdRule::kMinBandwidth ? "min_bandwidth" : "relative");
    out += ",\n";
    if (auto written = append_optional_number_member(out, kDepth, "median_bps", verdict.median_bps);
        !written) {
      return written;
    }
    out += ",\n";
    append_key(out, kDepth, "slow");
    if (auto written = append_array(
            out, kDepth, verdict.slow.size(),
            [&](std::size_t i) { return append_slow_pair(out, result, verdict.slow[i]); });
        !written) {
      return written;
    }
    out += ",\n";
    append_key(out, kDepth, "suspects");
    if (auto written = append_array(out, kDepth, verdict.suspects.size(),
                                    [&](std::size_t i) {
                                      return append_suspect(out, result, verdict,
                                                            verdict.suspects[i]);
                                    });
        !written) {
      return written;
    }
    if (verdict.baseline) {
      out += ",\n";
      append_key(out, kDepth, "baseline");
      append_baseline(out, *verdict.baseline);
    }
    return {};
  });
}

// `after_pair`, when given, is called after each pair, with what has been written so far: a
// failure it returns ends the document there.
orvo::Expected<void> append_document(
    std::string& out, const MeshResult& result, const Verdict& verdict,
    const std::function<orvo::Expected<void>(std::string&)>& after_pair = {}) {
  out += "{\n";
  // Integer fields that go through append_number_member are first converted to double to pass the
  // same finite check.
  if (auto written = append_number_member(out, 1, "duration", static_cast<double>(result.duration));
      !written) {
    return written;
  }
  out += ",\n";
  append_string_member(out, 1, "schedule",
                       result.schedule == Schedule::kSerial ? "serial" : "rounds");
  out += ",\n";
  append_key(out, 1, "nodes");
  (void)append_array(out, 1, result.nodes.size(), [&](std::size_t i) -> orvo::Expected<void> {
    append_node(out, result.nodes[i]);
    return {};
  });
  out += ",\n";
  append_key(out, 1, "pairs");
  if (auto written = append_array(out, 1, result.pairs.size(),
                                  [&](std::size_t i) -> orvo::Expected<void> {
                                    // `after_pair` runs only after a pair was written successfully
                                    // and only when one was given. The change_percent vector is
                                    // indexed by the same position as the pair.
                                    if (auto pair = append_pair(out, result, result.pairs[i],
                                                                verdict.change_percent[i]);
                                        !pair || !after_pair) {
                                      return pair;
                                    }
                                    return after_pair(out);
                                  });
      !written) {
    return written;
  }
  out += ",\n";
  if (auto written = append_number_member(out, 1, "rounds", static_cast<double>(result.rounds));
      !written) {
    return written;
  }
  out += ",\n";
  if (auto written = append_number_member(out, 1, "elapsed_s", result.elapsed_s); !written) {
    return written;
  }
  out += ",\n";
  append_run_members(out, result);
  out += ",\n";
  if (auto written = append_verdict(out, result, verdict); !written) return written;
  // The document alone ends with a newline; nested objects do not.
  out += "\n}\n";
  return {};
}

}  // namespace

orvo::Expected<std::string> format_mesh_json(const MeshResult& result, const Verdict& verdict) {
  std::string out;
  // The whole document is built in `out`; when any number fails, the partial text is dropped and
  // only the error goes back.
  if (orvo::Expected<void> written = append_document(out, result, verdict); !written) {
    return std::unexpected(written.error());
  }
  return out;
}

orvo::Expected<bool> write_mesh_json(const MeshResult& result, const Verdict& verdict,
                                     const JsonSink& sink) {
  // A figure JSON cannot hold fails the document before any of it is handed on: only a pair's
  // results can hold one, and the pair's own text names it as the whole document's would.
  for (std::size_t i = 0; i < result.pairs.size(); ++i) {
    const PairOutcome& pair = result.pairs[i];
    // A failed pair writes no results, and a pair whose two results both pass the finite check
    // cannot fail here. Only the other pairs are rendered into scratch, where their rendering
    // yields the same error that the full document would.
    if (pair.failed() || (iperf::require_finite_result(pair.result) &&
                          iperf::require_finite_result(pair.server_result))) {
      continue;
    }
    std::string scratch;
    if (auto written = append_pair(scratch, result, pair, verdict.change_percent[i]); !written) {
      return std::unexpected(written.error());
    }
  }
  // Checked the same way for the same reason: a non-finite elapsed time fails before any piece has
  // reached the sink.
  if (std::string scratch; !std::isfinite(result.elapsed_s)) {
    if (auto written = append_number_member(scratch, 1, "elapsed_s", result.elapsed_s); !written) {
      return std::unexpected(written.error());
    }
  }
  std::string out;
  bool stopped = false;
  const auto hand_on = [&](std::string& text) -> orvo::Expected<void> {
    // Worked example: a buffer of 1,048,575 bytes is kept. The next pair pushes it past
    // kJsonPieceBytes (1 MiB), and the whole buffer is then handed on and cleared. Because this
    // runs only after each pair, a piece can exceed the limit by up to one pair's text.
    if (text.size() < kJsonPieceBytes) return {};
    if (!sink(text)) {
      stopped = true;
      // This error only unwinds append_document; because `stopped` is set, the caller turns it
      // into false and never shows the message.
      return std::unexpected(orvo::Error("stopped"));
    }
    text.clear();
    return {};
  };
  if (orvo::Expected<void> written = append_document(out, result, verdict, hand_on); !written) {
    if (stopped) return false;
    return std::unexpected(written.error());
  }
  // Everything after the last flush, including the verdict and the closing brace, goes out as the
  // final piece. The sink's answer to that piece is the result.
  return sink(out);
}

}  // namespace orvo::mesh
