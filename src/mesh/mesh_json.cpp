// Formatting a mesh result as one JSON document.
#include "mesh/mesh_json.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "iperf/result_json.hpp"
#include "json/writer.hpp"

namespace orvo::mesh {
namespace {

// The document's indentation: two spaces a level.
std::string indent(int depth) { return std::string(static_cast<std::size_t>(depth) * 2, ' '); }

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
  object->pop_back();
  append_key(out, depth, key);
  const std::string prefix = indent(depth);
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
  if (count == 0) {
    out += "[]";
    return {};
  }
  out += "[\n";
  for (std::size_t i = 0; i < count; ++i) {
    out += indent(depth + 1);
    if (orvo::Expected<void> written = element(i); !written) return written;
    out += i + 1 == count ? "\n" : ",\n";
  }
  out += indent(depth);
  out += ']';
  return {};
}

void append_node(std::string& out, const MeshNode& node) {
  constexpr int kDepth = 3;
  out += "{\n";
  append_string_member(out, kDepth, "name", node.name);
  out += ",\n";
  append_string_member(out, kDepth, "address", node.address);
  out += ",\n";
  append_string_member(out, kDepth, "address_from", node.address_from);
  if (!node.error.empty()) {
    out += ",\n";
    append_string_member(out, kDepth, "error", node.error);
  }
  out += '\n';
  out += indent(kDepth - 1);
  out += '}';
}

orvo::Expected<void> append_pair(std::string& out, const MeshResult& result,
                                 const PairOutcome& pair) {
  constexpr int kDepth = 3;
  out += "{\n";
  append_string_member(out, kDepth, "client", result.nodes[pair.client].name);
  out += ",\n";
  append_string_member(out, kDepth, "server", result.nodes[pair.server].name);
  out += ",\n";
  if (pair.failed()) {
    append_string_member(out, kDepth, "error", pair.error);
  } else {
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
  out += std::to_string(pair.tries);
  out += '\n';
  out += indent(kDepth - 1);
  out += '}';
  return {};
}

// A string member, or null when the value is empty.
void append_optional_string_member(std::string& out, int depth, std::string_view key,
                                   std::string_view value) {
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

orvo::Expected<void> append_document(std::string& out, const MeshResult& result) {
  out += "{\n";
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
  if (auto written =
          append_array(out, 1, result.pairs.size(),
                       [&](std::size_t i) { return append_pair(out, result, result.pairs[i]); });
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
  out += "\n}\n";
  return {};
}

}  // namespace

orvo::Expected<std::string> format_mesh_json(const MeshResult& result) {
  std::string out;
  if (orvo::Expected<void> written = append_document(out, result); !written) {
    return std::unexpected(written.error());
  }
  return out;
}

}  // namespace orvo::mesh
