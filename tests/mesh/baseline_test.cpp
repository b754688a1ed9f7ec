// Tests of the baseline reader: an orvo-mesh -j document read back by node names, its last
// outcomes, and one-line refusals of files that are none.
#include "mesh/baseline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "mesh/sample_results.hpp"
#include "support/temp_dir.hpp"

namespace orvo::mesh {
namespace {

// The sample plus two retries. In the list checked below, node2 <- node1 comes last with the
// appended 5 Gbps. node1 <- node3 sits fourth with the sample's 13.875 Gbps, not the 1 Gbps put
// before it. So each pair keeps its last outcome, at that outcome's place.
TEST(ReadBaseline, ReadsWhatTheJsonFormWrote) {
  MeshResult result = testing::three_nodes_one_failure();
  // Retried: a failed try, then a measured one; and the reverse, which keeps no figure.
  result.pairs.push_back(testing::measured(1, 0, 5e9, 20));
  result.pairs.insert(result.pairs.begin(), testing::measured(0, 2, 1e9, 20));
  // The document comes from the JSON writer itself, so the reader is checked against exactly what
  // -j writes.
  const Expected<std::string> json = testing::json_of(result);
  ASSERT_TRUE(json) << json.error().message();
  const Expected<Baseline> baseline = parse_baseline(*json);
  ASSERT_TRUE(baseline) << baseline.error().message();
  EXPECT_EQ(baseline->started_at, "2026-12-17T15:04:05Z");
  EXPECT_EQ(baseline->nodes, (std::vector<std::string>{"node1", "node2", "node3"}));
  std::vector<std::string> pairs;
  for (const BaselinePair& pair : baseline->pairs) {
    // std::to_string writes a double with six decimals, hence the ".000000" ending each expected
    // line.
    pairs.push_back(pair.client + " <- " + pair.server + " " + std::to_string(pair.bps));
  }
  EXPECT_EQ(pairs, (std::vector<std::string>{
                       "node1 <- node2 13920000000.000000", "node2 <- node3 14013000000.000000",
                       "node3 <- node1 940000000.000000", "node1 <- node3 13875000000.000000",
                       "node3 <- node2 13900000000.000000", "node2 <- node1 5000000000.000000"}));
}

TEST(ReadBaseline, RefusesWhatIsNoMeshDocumentInOneLine) {
  // Two nodes, a and b, and an opened pairs array: each case adds only its pair objects and the
  // closing brackets.
  const std::string pair_start = R"({"nodes": [{"name": "a"}, {"name": "b"}], "pairs": [)";
  struct Case {
    std::string_view name;
    std::string document;
    std::string error;
  };
  // Each message is one line. "not JSON:" marks text the parser refuses, and "not an orvo-mesh -j
  // document:" marks JSON of the wrong shape. Nodes and pairs are counted from 1, and the
  // "neither" case passes a good first pair so the count reaches pair 2.
  const Case cases[] = {
      {"not JSON", "{\"nodes\": [", "not JSON: incomplete JSON"},
      {"trailing junk", "{} x", "not JSON: extra data"},
      {"an array", "[]", "not an orvo-mesh -j document: not a JSON object"},
      {"no nodes", R"({"pairs": []})", "not an orvo-mesh -j document: no \"nodes\" array"},
      {"a node without a name", R"({"nodes": [{"address": "x"}], "pairs": []})",
       "not an orvo-mesh -j document: node 1: no \"name\""},
      {"no pairs", R"({"nodes": []})", "not an orvo-mesh -j document: no \"pairs\" array"},
      {"a pair without a client", pair_start + R"({"server": "a", "error": "x"}]})",
       "not an orvo-mesh -j document: pair 1: no \"client\" string"},
      {"a pair of an unknown node",
       pair_start + R"({"client": "a", "server": "z", "error": "x"}]})",
       "not an orvo-mesh -j document: pair 1 names z, not among its nodes"},
      {"a pair with neither result nor error",
       pair_start +
           R"({"client": "a", "server": "b", "error": "x"}, {"client": "b", "server": "a"}]})",
       "not an orvo-mesh -j document: pair 2: neither \"result\" nor \"error\""},
      {"a result that is none",
       pair_start + R"({"client": "a", "server": "b", "result": {"avg_bps": 1}}]})",
       "not an orvo-mesh -j document: pair 1: not a result: no number \"min_bps\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Expected<Baseline> baseline = parse_baseline(c.document);
    // ASSERT_FALSE returns from the whole test, so a case that parses skips the rest; error() is
    // read only once failure is certain.
    ASSERT_FALSE(baseline);
    EXPECT_EQ(baseline.error().message(), c.error);
  }
}

// read_baseline puts "cannot read the baseline <path>: " before each cause: the open error for a
// missing file, the read error for a folder, and the parser's own message for a bad document.
TEST(ReadBaseline, NamesTheFileInItsError) {
  orvo::testing::TempDir dir;
  // dir.file only names a path in the directory; nothing is written there, so opening it fails.
  const std::string missing = dir.file("none.json");
  const Expected<Baseline> none = read_baseline(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "cannot read the baseline " + missing + ": open " + missing +
                                        ": no such file or directory");
  const Expected<Baseline> folder = read_baseline(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(),
            "cannot read the baseline " + dir.path().string() + ": read: is a directory");
  // A nodes array but no pairs: the same refusal as the "no pairs" case, now behind the file
  // prefix.
  const std::string bad = dir.write("bad.json", "{\"nodes\": []}");
  const Expected<Baseline> malformed = read_baseline(bad);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(), "cannot read the baseline " + bad +
                                             ": not an orvo-mesh -j document: no \"pairs\" array");
}

}  // namespace
}  // namespace orvo::mesh
