// An earlier run to compare with: the bandwidths an orvo-mesh -j document holds, by the names of
// each pair's nodes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvo::mesh {

// A pair of the earlier run that was measured on its last try: the bandwidth that arrived at the
// client (its result's avg_bps).
struct BaselinePair {
  std::string client;
  std::string server;
  double bps = 0;
};

struct Baseline {
  std::string started_at;          // its "started_at"; empty when null or absent
  std::vector<std::string> nodes;  // its nodes' names, in its order
  // One a pair measured on its last outcome, in the order of those outcomes: a pair retried is
  // judged by its last try, as the forms show it; one that failed has no figure and is left out.
  std::vector<BaselinePair> pairs;
};

// The baseline a document of format_mesh_json's form holds. Members it does not read are
// ignored, so a document of a later version is read too. Fails with "not JSON: <reason>" or "not
// an orvo-mesh -j document: <what is wrong>" ("no \"pairs\" array", "pair 3: no \"client\"
// string", "pair 3 names node9, not among its nodes", "pair 3: not a result: no number
// \"avg_bps\"").
[[nodiscard]] Expected<Baseline> parse_baseline(std::string_view document);

// The baseline in the file at `path`, read whole. Fails with "cannot read the baseline <path>:
// <reason>": the file's (open, read) or parse_baseline's.
[[nodiscard]] Expected<Baseline> read_baseline(const std::string& path);

}  // namespace orvo::mesh
