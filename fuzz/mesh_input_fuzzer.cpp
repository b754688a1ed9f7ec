// Fuzz target: what orvo-mesh reads from outside. Slurm hostlists as properties (an expansion is
// bounded, its names are distinct and non-empty, and the names joined read back to themselves),
// scontrol's records, and orvo-benchmark's results read in two pieces as in one.
//
// Input: any bytes; the first byte picks where the text is cut in two.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "check.hpp"
#include "mesh/hostlist.hpp"
#include "mesh/result_stream.hpp"
#include "mesh/slurm_launcher.hpp"

namespace {

using orvo::fuzz::check;

// A failed expansion must carry the "invalid hostlist" prefix; a successful one must give between
// one and kMaxHostlistNames distinct, non-empty names without brackets or commas, and must read
// back to the same list.
void hostlist_properties(std::string_view text) {
  const orvo::Expected<std::vector<std::string>> names = orvo::mesh::expand_hostlist(text);
  if (!names) {
    check(names.error().message().starts_with("invalid hostlist \""), "hostlist error form");
    return;
  }
  check(!names->empty() && names->size() <= orvo::mesh::kMaxHostlistNames, "hostlist size");
  std::unordered_set<std::string> seen;
  for (const std::string& name : *names) {
    check(!name.empty(), "empty name");
    check(name.find_first_of("[],") == std::string::npos, "name holds hostlist syntax");
    // insert reports false when the name is already in the set, so any repeat breaks the property.
    check(seen.insert(name).second, "repeated name");
  }
  // The joined form must expand to the very same vector, order included, not just the same set of
  // names.
  const orvo::Expected<std::vector<std::string>> again =
      orvo::mesh::expand_hostlist(orvo::mesh::join_names(*names));
  check(again && *again == *names, "joined names do not read back");
}

std::vector<orvo::iperf::NetworkResult> results_of(orvo::mesh::ResultStream& stream) {
  // Takes results until has_result says none are left, so the stream is fully drained in its own
  // order.
  std::vector<orvo::iperf::NetworkResult> results;
  while (stream.has_result()) results.push_back(stream.take_result());
  return results;
}

bool same(const orvo::iperf::NetworkResult& a, const orvo::iperf::NetworkResult& b) {
  // Exact equality, except that x != x holds only for NaN, so two NaNs count as equal.
  const auto equal = [](double x, double y) { return x == y || (x != x && y != y); };
  return equal(a.min_bps, b.min_bps) && equal(a.max_bps, b.max_bps) &&
         equal(a.avg_bps, b.avg_bps) && equal(a.stdev_bps, b.stdev_bps) &&
         equal(a.min_ms, b.min_ms) && equal(a.max_ms, b.max_ms) && equal(a.avg_ms, b.avg_ms) &&
         equal(a.jitter_ms, b.jitter_ms) && a.error_text == b.error_text;
}

void result_stream_properties(std::string_view text, std::size_t cut) {
  orvo::mesh::ResultStream whole(false);
  whole.feed(text);
  orvo::mesh::ResultStream pieces(false);
  pieces.feed(text.substr(0, cut));
  pieces.feed(text.substr(cut));
  // Only whether a failure is reported is compared, not its text.
  check(whole.failure().has_value() == pieces.failure().has_value(), "failure depends on pieces");
  const std::vector<orvo::iperf::NetworkResult> a = results_of(whole);
  const std::vector<orvo::iperf::NetworkResult> b = results_of(pieces);
  check(a.size() == b.size(), "result count depends on pieces");
  for (std::size_t i = 0; i < a.size(); ++i) check(same(a[i], b[i]), "result depends on pieces");

  // This stream is only fed and drained; nothing about it is compared.
  orvo::mesh::ResultStream server(true);
  server.feed(text);
  (void)results_of(server);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The cut lies in [0, text.size()]: for 5 bytes of text and a first byte of 13, 13 % 6 gives a
  // cut after the first byte.
  const std::size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
  hostlist_properties(text);
  result_stream_properties(text, cut);
  // The result is discarded; this call is only exercised over the text.
  const std::vector<std::string> names{"node1", "node2"};
  (void)orvo::mesh::node_addresses(text, names);
  return 0;
}
