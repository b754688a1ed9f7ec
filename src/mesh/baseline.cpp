// Reading an earlier orvo-mesh -j document back as a baseline.
#include "mesh/baseline.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "iperf/result_json.hpp"
#include "sys/chunked_read.hpp"
#include "sys/fd.hpp"

namespace orvo::mesh {
namespace {

// All structural complaints get this one prefix, so every message of this kind starts the same way
// as the forms listed in the header.
Error not_a_document(const std::string& what) {
  return Error("not an orvo-mesh -j document: " + what);
}

// An absent member and a member that is not a string both give nullopt. The view points into the
// JSON value, so it is only valid while that value lives.
std::optional<std::string_view> string_member(const boost::json::object& object,
                                              std::string_view key) {
  const boost::json::value* member = object.if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_string());
}

// A member that is present but is not an array also gives null, so "nodes": {} is reported as a
// missing array.
const boost::json::array* array_member(const boost::json::object& object, std::string_view key) {
  const boost::json::value* member = object.if_contains(key);
  return member == nullptr ? nullptr : member->if_array();
}

// Names come out in document order, and the messages number entries from 1: a third entry without
// a name fails with "node 3: no \"name\"". Duplicate names are kept as they come.
Expected<std::vector<std::string>> node_names(const boost::json::object& document) {
  const boost::json::array* nodes = array_member(document, "nodes");
  if (nodes == nullptr) return std::unexpected(not_a_document("no \"nodes\" array"));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const boost::json::object* node = (*nodes)[i].if_object();
    const std::optional<std::string_view> name =
        node == nullptr ? std::nullopt : string_member(*node, "name");
    if (!name) {
      return std::unexpected(not_a_document("node " + std::to_string(i + 1) + ": no \"name\""));
    }
    names.emplace_back(*name);
  }
  return names;
}

// A pair's figure: its client's bandwidth, or none when it failed.
using Outcome = std::optional<double>;

// When "result" is present it decides the outcome, even if "error" is present too. A result that
// does not parse fails the whole document under the pair's label. An "error" counts only when no
// result is present and it is a string.
Expected<Outcome> pair_outcome(const boost::json::object& pair, const std::string& label) {
  if (const boost::json::value* result = pair.if_contains("result"); result != nullptr) {
    Expected<iperf::NetworkResult> read = iperf::result_from_json(*result);
    if (!read) return std::unexpected(not_a_document(label + ": " + read.error().message()));
    return Outcome(read->avg_bps);
  }
  if (string_member(pair, "error")) return Outcome();
  return std::unexpected(not_a_document(label + ": neither \"result\" nor \"error\""));
}

Expected<Baseline> baseline_of(const boost::json::object& document) {
  Baseline baseline;
  // A "started_at" that is absent or is not a string leaves the field empty; it does not fail the
  // read.
  if (const boost::json::value* started = document.if_contains("started_at");
      started != nullptr && started->is_string()) {
    baseline.started_at = std::string(started->get_string());
  }
  Expected<std::vector<std::string>> names = node_names(document);
  if (!names) return std::unexpected(std::move(names.error()));
  baseline.nodes = std::move(*names);
  // The set holds views into baseline.nodes, so baseline.nodes must not change while `known` is in
  // use.
  const std::set<std::string_view> known(baseline.nodes.begin(), baseline.nodes.end());

  const boost::json::array* pairs = array_member(document, "pairs");
  if (pairs == nullptr) return std::unexpected(not_a_document("no \"pairs\" array"));
  // Each pair's last outcome, by its two names, and the order those outcomes came in.
  std::map<std::pair<std::string, std::string>, std::pair<std::size_t, Outcome>> last;
  for (std::size_t i = 0; i < pairs->size(); ++i) {
    const std::string label = "pair " + std::to_string(i + 1);
    const boost::json::object* pair = (*pairs)[i].if_object();
    if (pair == nullptr) return std::unexpected(not_a_document(label + ": not an object"));
    // The views point into the parsed document, so they are copied into strings before the map
    // keeps them.
    std::array<std::string_view, 2> ends;
    for (std::size_t end = 0; end < 2; ++end) {
      const std::string_view key = end == 0 ? "client" : "server";
      const std::optional<std::string_view> name = string_member(*pair, key);
      if (!name) {
        return std::unexpected(not_a_document(label + ": no \"" + std::string(key) + "\" string"));
      }
      // Both ends must be among "nodes", so one pair naming an unlisted node fails the whole read.
      if (!known.contains(*name)) {
        return std::unexpected(
            not_a_document(label + " names " + std::string(*name) + ", not among its nodes"));
      }
      ends[end] = *name;
    }
    Expected<Outcome> outcome = pair_outcome(*pair, label);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // The key is (client, server), so A to B and B to A are separate pairs. A later entry with the
    // same ends overwrites the earlier one, including its index. Example: entry 0 is A→B failed,
    // entry 1 is C→D, entry 2 is A→B measured; `last` ends with A→B at index 2 and C→D at index 1.
    last[{std::string(ends[0]), std::string(ends[1])}] = {i, *outcome};
  }
  std::vector<std::pair<std::size_t, BaselinePair>> measured;
  for (const auto& [names_of, outcome] : last) {
    // A pair whose last try failed is dropped, even if an earlier try measured.
    if (!outcome.second) continue;
    measured.push_back(
        {outcome.first,
         {.client = names_of.first, .server = names_of.second, .bps = *outcome.second}});
  }
  // The map iterates by names, so sorting by the stored index restores the order in which the last
  // outcomes came. In the example, C→D (1) comes before A→B (2). The indices are distinct, so sort
  // stability does not matter.
  std::ranges::sort(measured, {}, &std::pair<std::size_t, BaselinePair>::first);
  for (auto& [index, pair] : measured) baseline.pairs.push_back(std::move(pair));
  return baseline;
}

}  // namespace

Expected<Baseline> parse_baseline(std::string_view document) {
  boost::system::error_code failure;
  const boost::json::value value = boost::json::parse(document, failure);
  // A syntax failure is not wrapped with the document prefix; it reads "not JSON: <reason>".
  if (failure) return fail("not JSON: " + failure.message());
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return std::unexpected(not_a_document("not a JSON object"));
  return baseline_of(*object);
}

Expected<Baseline> read_baseline(const std::string& path) {
  const std::string context = "cannot read the baseline " + path;
  Expected<sys::Fd> file = sys::open_fd(path, O_RDONLY);
  if (!file) return std::unexpected(Error::wrap(context, std::move(file.error())));
  std::string document;
  Expected<void> read =
      sys::read_chunks(*file, [&](std::string_view piece) { document.append(piece); });
  if (!read) return std::unexpected(Error::wrap(context, std::move(read.error())));
  Expected<Baseline> baseline = parse_baseline(document);
  // Parse failures get the same path context as open and read failures.
  if (!baseline) return std::unexpected(Error::wrap(context, std::move(baseline.error())));
  return baseline;
}

}  // namespace orvo::mesh
