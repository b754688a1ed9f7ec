// Tests of the JSON form of a mesh result: the whole document, its nested results and its failures.
#include "mesh/mesh_json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "iperf/result_json.hpp"
#include "mesh/sample_results.hpp"

// Each case names only the fields it sets; the others are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::mesh {
namespace {

using testing::failed;
using testing::json_of;
using testing::measured;
using testing::numbered_nodes;

TEST(FormatMeshJson, WritesWholeDocument) {
  // One table row: a label for the failure trace, the result to render, and the exact text it must
  // produce.
  struct Case {
    std::string_view name;
    MeshResult result;
    std::string_view json;
  };
  // In the serial case the one measured pair averages 2e9, so the verdict's median_bps is
  // 2000000000 and threshold_bps is half of it, 1000000000. Its failed pair makes the status 1. In
  // the sampled case, each of the four nodes is client of one failed pair and server of another,
  // so every node suspect reads 2 of 2. A seed of 2^64-1 must come out digit for digit, which a
  // double could not hold. In the last case node2's own error becomes its suspect's cause, in
  // place of either pair's error.
  const Case cases[] = {
      {"one node: empty pairs",
       {.duration = 5, .nodes = numbered_nodes(1), .rounds = 0, .elapsed_s = 0.25},
       "{\n"
       "  \"duration\": 5,\n"
       "  \"schedule\": \"rounds\",\n"
       "  \"nodes\": [\n"
       "    {\n"
       "      \"name\": \"node1\",\n"
       "      \"address\": \"198.18.0.1\",\n"
       "      \"address_from\": \"NodeAddr\"\n"
       "    }\n"
       "  ],\n"
       "  \"pairs\": [],\n"
       "  \"rounds\": 0,\n"
       "  \"elapsed_s\": 0.25,\n"
       "  \"sampled_rounds\": null,\n"
       "  \"seed\": null,\n"
       "  \"job_id\": null,\n"
       "  \"started_at\": null,\n"
       "  \"version\": \"\",\n"
       "  \"verdict\": {\n"
       "    \"status\": 0,\n"
       "    \"threshold_bps\": null,\n"
       "    \"rule\": \"relative\",\n"
       "    \"median_bps\": null,\n"
       "    \"slow\": [],\n"
       "    \"suspects\": []\n"
       "  }\n"
       "}\n"},
      {"a measured pair and a failed one, serial, strings escaped",
       {.duration = 10,
        .schedule = Schedule::kSerial,
        .nodes = {{.name = "a\"<b>", .address = "198.18.0.1"},
                  {.name = "node2", .address = "198.18.0.2"}},
        .pairs = {{.client = 0,
                   .server = 1,
                   .result = {.min_bps = 1e9, .max_bps = 3e9, .avg_bps = 2e9, .stdev_bps = 5e8},
                   .server_result = {.min_bps = 1e9,
                                     .max_bps = 3e9,
                                     .avg_bps = 2e9,
                                     .stdev_bps = 5e8,
                                     .min_ms = 30,
                                     .max_ms = 50,
                                     .avg_ms = 41.5,
                                     .jitter_ms = 2.25}},
                  failed(1, 0, "iperf3 error: refused\n&")},
        .rounds = 2,
        .elapsed_s = 20.5},
       "{\n"
       "  \"duration\": 10,\n"
       "  \"schedule\": \"serial\",\n"
       "  \"nodes\": [\n"
       "    {\n"
       "      \"name\": \"a\\\"\\u003cb\\u003e\",\n"
       "      \"address\": \"198.18.0.1\",\n"
       "      \"address_from\": \"NodeAddr\"\n"
       "    },\n"
       "    {\n"
       "      \"name\": \"node2\",\n"
       "      \"address\": \"198.18.0.2\",\n"
       "      \"address_from\": \"NodeAddr\"\n"
       "    }\n"
       "  ],\n"
       "  \"pairs\": [\n"
       "    {\n"
       "      \"client\": \"a\\\"\\u003cb\\u003e\",\n"
       "      \"server\": \"node2\",\n"
       "      \"result\": {\n"
       "        \"min_bps\": 1000000000,\n"
       "        \"max_bps\": 3000000000,\n"
       "        \"avg_bps\": 2000000000,\n"
       "        \"stdev_bps\": 500000000,\n"
       "        \"min_ms\": 0,\n"
       "        \"max_ms\": 0,\n"
       "        \"avg_ms\": 0,\n"
       "        \"jitter_ms\": 0\n"
       "      },\n"
       "      \"server_result\": {\n"
       "        \"min_bps\": 1000000000,\n"
       "        \"max_bps\": 3000000000,\n"
       "        \"avg_bps\": 2000000000,\n"
       "        \"stdev_bps\": 500000000,\n"
       "        \"min_ms\": 30,\n"
       "        \"max_ms\": 50,\n"
       "        \"avg_ms\": 41.5,\n"
       "        \"jitter_ms\": 2.25\n"
       "      },\n"
       "      \"tries\": 1\n"
       "    },\n"
       "    {\n"
       "      \"client\": \"node2\",\n"
       "      \"server\": \"a\\\"\\u003cb\\u003e\",\n"
       "      \"error\": \"iperf3 error: refused\\n\\u0026\",\n"
       "      \"tries\": 1\n"
       "    }\n"
       "  ],\n"
       "  \"rounds\": 2,\n"
       "  \"elapsed_s\": 20.5,\n"
       "  \"sampled_rounds\": null,\n"
       "  \"seed\": null,\n"
       "  \"job_id\": null,\n"
       "  \"started_at\": null,\n"
       "  \"version\": \"\",\n"
       "  \"verdict\": {\n"
       "    \"status\": 1,\n"
       "    \"threshold_bps\": 1000000000,\n"
       "    \"rule\": \"relative\",\n"
       "    \"median_bps\": 2000000000,\n"
       "    \"slow\": [],\n"
       "    \"suspects\": []\n"
       "  }\n"
       "}\n"},
      {"sampled rounds: only their pairs; a seed beyond 2^53 exact; the job, start and version",
       {.duration = 5,
        .nodes = numbered_nodes(4),
        .pairs = {failed(0, 2, "refused"), failed(1, 3, "refused"), failed(2, 0, "refused"),
                  failed(3, 1, "refused")},
        .rounds = 1,
        .elapsed_s = 6,
        .sampled_rounds = {2},
        .seed = 18446744073709551615ULL,
        .version = "0.1.0",
        .job_id = "77",
        .started_at = "2026-12-17T15:04:05Z"},
       "{\n"
       "  \"duration\": 5,\n"
       "  \"schedule\": \"rounds\",\n"
       "  \"nodes\": [\n"
       "    {\n"
       "      \"name\": \"node1\",\n"
       "      \"address\": \"198.18.0.1\",\n"
       "      \"address_from\": \"NodeAddr\"\n"
       "    },\n"
       "    {\n"
       "      \"name\": \"node2\",\n"
       "      \"address\": \"198.18.0.2\",\n"
       "      \"address_from\": \"NodeAddr\"\n"
       "    },\n"
       "    {\n"
       "      \"name\": \"node3\",\n"
       "      \"address\": \"198.18.0.3\",\n"
       "      \"address_from\": \"NodeAddr\"\n"
       "    },\n"
       "    {\n"
       "      \"name\": \"node4\",\n"
       "      \"address\": \"198.18.0.4\",\n"
       "      \"address_from\": \"NodeAddr\"\n"
       "    }\n"
       "  ],\n"
       "  \"pairs\": [\n"
       "    {\n"
       "      \"client\": \"node1\",\n"
       "      \"server\": \"node3\",\n"
       "      \"error\": \"refused\",\n"
       "      \"tries\": 1\n"
       "    },\n"
       "    {\n"
       "      \"client\": \"node2\",\n"
       "      \"server\": \"node4\",\n"
       "      \"error\": \"refused\",\n"
       "      \"tries\": 1\n"
       "    },\n"
       "    {\n"
       "      \"client\": \"node3\",\n"
       "      \"server\": \"node1\",\n"
       "      \"error\": \"refused\",\n"
       "      \"tries\": 1\n"
       "    },\n"
       "    {\n"
       "      \"client\": \"node4\",\n"
       "      \"server\": \"node2\",\n"
       "      \"error\": \"refused\",\n"
       "      \"tries\": 1\n"
       "    }\n"
       "  ],\n"
       "  \"rounds\": 1,\n"
       "  \"elapsed_s\": 6,\n"
       "  \"sampled_rounds\": [2],\n"
       "  \"seed\": 18446744073709551615,\n"
       "  \"job_id\": \"77\",\n"
       "  \"started_at\": \"2026-12-17T15:04:05Z\",\n"
       "  \"version\": \"0.1.0\",\n"
       "  \"verdict\": {\n"
       "    \"status\": 1,\n"
       "    \"threshold_bps\": null,\n"
       "    \"rule\": \"relative\",\n"
       "    \"median_bps\": null,\n"
       "    \"slow\": [],\n"
       "    \"suspects\": [\n"
       "      {\n"
       "        \"kind\": \"node\",\n"
       "        \"node\": \"node1\",\n"
       "        \"direction\": \"failing\",\n"
       "        \"pairs\": 2,\n"
       "        \"of\": 2,\n"
       "        \"median_bps\": null,\n"
       "        \"elsewhere_bps\": null,\n"
       "        \"cause\": \"refused\"\n"
       "      },\n"
       "      {\n"
       "        \"kind\": \"node\",\n"
       "        \"node\": \"node2\",\n"
       "        \"direction\": \"failing\",\n"
       "        \"pairs\": 2,\n"
       "        \"of\": 2,\n"
       "        \"median_bps\": null,\n"
       "        \"elsewhere_bps\": null,\n"
       "        \"cause\": \"refused\"\n"
       "      },\n"
       "      {\n"
       "        \"kind\": \"node\",\n"
       "        \"node\": \"node3\",\n"
       "        \"direction\": \"failing\",\n"
       "        \"pairs\": 2,\n"
       "        \"of\": 2,\n"
       "        \"median_bps\": null,\n"
       "        \"elsewhere_bps\": null,\n"
       "        \"cause\": \"refused\"\n"
       "      },\n"
       "      {\n"
       "        \"kind\": \"node\",\n"
       "        \"node\": \"node4\",\n"
       "        \"direction\": \"failing\",\n"
       "        \"pairs\": 2,\n"
       "        \"of\": 2,\n"
       "        \"median_bps\": null,\n"
       "        \"elsewhere_bps\": null,\n"
       "        \"cause\": \"refused\"\n"
       "      }\n"
       "    ]\n"
       "  }\n"
       "}\n"},
      {"a node without a server: its cause on the node, its pair never run; another tried thrice",
       {.duration = 5,
        .nodes =
            {{.name = "node1", .address = "198.18.0.1"},
             {.name = "node2", .address = "198.18.0.2", .error = "iperf3 not found on PATH \"x\""}},
        .pairs = {{.client = 0, .server = 1, .error = no_server_error("node2"), .tries = 0},
                  {.client = 1, .server = 0, .error = "iperf3 error: refused", .tries = 3}},
        .rounds = 3,
        .elapsed_s = 18},
       "{\n"
       "  \"duration\": 5,\n"
       "  \"schedule\": \"rounds\",\n"
       "  \"nodes\": [\n"
       "    {\n"
       "      \"name\": \"node1\",\n"
       "      \"address\": \"198.18.0.1\",\n"
       "      \"address_from\": \"NodeAddr\"\n"
       "    },\n"
       "    {\n"
       "      \"name\": \"node2\",\n"
       "      \"address\": \"198.18.0.2\",\n"
       "      \"address_from\": \"NodeAddr\",\n"
       "      \"error\": \"iperf3 not found on PATH \\\"x\\\"\"\n"
       "    }\n"
       "  ],\n"
       "  \"pairs\": [\n"
       "    {\n"
       "      \"client\": \"node1\",\n"
       "      \"server\": \"node2\",\n"
       "      \"error\": \"no server on node2\",\n"
       "      \"tries\": 0\n"
       "    },\n"
       "    {\n"
       "      \"client\": \"node2\",\n"
       "      \"server\": \"node1\",\n"
       "      \"error\": \"iperf3 error: refused\",\n"
       "      \"tries\": 3\n"
       "    }\n"
       "  ],\n"
       "  \"rounds\": 3,\n"
       "  \"elapsed_s\": 18,\n"
       "  \"sampled_rounds\": null,\n"
       "  \"seed\": null,\n"
       "  \"job_id\": null,\n"
       "  \"started_at\": null,\n"
       "  \"version\": \"\",\n"
       "  \"verdict\": {\n"
       "    \"status\": 1,\n"
       "    \"threshold_bps\": null,\n"
       "    \"rule\": \"relative\",\n"
       "    \"median_bps\": null,\n"
       "    \"slow\": [],\n"
       "    \"suspects\": [\n"
       "      {\n"
       "        \"kind\": \"node\",\n"
       "        \"node\": \"node2\",\n"
       "        \"direction\": \"failing\",\n"
       "        \"pairs\": 2,\n"
       "        \"of\": 2,\n"
       "        \"median_bps\": null,\n"
       "        \"elsewhere_bps\": null,\n"
       "        \"cause\": \"iperf3 not found on PATH \\\"x\\\"\"\n"
       "      }\n"
       "    ]\n"
       "  }\n"
       "}\n"},
  };
  // A failing case is named by SCOPED_TRACE. An ASSERT that fails returns from the whole test, so
  // the later cases then go unchecked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // json_of returns Expected<std::string>, so a formatting failure arrives as an error value
    // with a message, not as an exception.
    const Expected<std::string> json = json_of(c.result);
    // Guard before dereferencing: *json on an empty Expected would be invalid, so the error
    // message is printed and the test stops here.
    ASSERT_TRUE(json.has_value()) << json.error().message();
    // The string is compared with the string_view, so a single stray space or newline fails the
    // case.
    EXPECT_EQ(*json, c.json);
  }
}

// Every pair of a larger result, read back: each nested object is exactly format_json's, an error
// shows in place of both results, and the order is the order of measurement.
TEST(FormatMeshJson, NestsEachPairsResultsInMeasuredOrder) {
  // The checks below rely on this helper's result having at least three pairs, two rounds, three
  // nodes and an elapsed time of 11.04.
  MeshResult result = testing::three_nodes_one_failure();
  // Gives one pair a tries value other than 1, so the tries check below can tell the pair's own
  // count apart from a constant.
  result.pairs[2].tries = 2;  // measured after a retry
  // The text is parsed back rather than compared, so this test checks structure and values without
  // depending on layout.
  const Expected<std::string> json = json_of(result);
  ASSERT_TRUE(json.has_value()) << json.error().message();
  // as_object throws if the top-level value is not an object, which would fail the test with an
  // exception.
  const boost::json::object document = boost::json::parse(*json).as_object();
  // to_number<double> accepts the value whether the parser stored it as an integer or as a double.
  EXPECT_EQ(document.at("rounds").to_number<double>(), 2);
  // Exact equality on a double: the writer must print 11.04 in a form that parses back to the same
  // double. as_double also requires that the value was written with a fraction or exponent, not as
  // an integer.
  EXPECT_EQ(document.at("elapsed_s").as_double(), 11.04);
  EXPECT_EQ(document.at("nodes").as_array().size(), 3);
  const boost::json::array& pairs = document.at("pairs").as_array();
  // ASSERT, not EXPECT, because the loop indexes result.pairs by the JSON array's index and must
  // not read past its end.
  ASSERT_EQ(pairs.size(), result.pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const PairOutcome& expected = result.pairs[i];
    const boost::json::object& pair = pairs[i].as_object();
    // Traces each pair as compact JSON, so a failure shows the whole offending object.
    SCOPED_TRACE(boost::json::serialize(pair));
    // Pairs hold node indices, but the document names the nodes, so each side is looked up in
    // result.nodes.
    EXPECT_EQ(pair.at("client").as_string(), result.nodes[expected.client].name);
    EXPECT_EQ(pair.at("server").as_string(), result.nodes[expected.server].name);
    EXPECT_EQ(pair.at("tries").to_number<std::size_t>(), expected.tries);
    // A failed pair has exactly four keys: client, server, error and tries. Neither result object
    // appears, so a count of four also rules out stray figures.
    if (expected.failed()) {
      EXPECT_EQ(pair.size(), 4);
      EXPECT_EQ(pair.at("error").as_string(), expected.error);
      continue;
    }
    // A measured pair has five keys: client, server, result, server_result and tries. There is no
    // change_percent key because no baseline was given.
    EXPECT_EQ(pair.size(), 5);
    // Compared as parsed JSON values, so the nested object must match iperf::format_json in
    // content while its indentation may differ. .value() throws if that formatter fails, which
    // fails the test.
    EXPECT_EQ(pair.at("result"), boost::json::parse(iperf::format_json(expected.result).value()));
    EXPECT_EQ(pair.at("server_result"),
              boost::json::parse(iperf::format_json(expected.server_result).value()));
  }
}

// Each case puts one non-finite double in a different place: the elapsed time, a client result,
// and the server result of a second pair. The error message must name the value as +Inf, NaN or
// -Inf.
TEST(FormatMeshJson, RejectsNonFiniteNumbers) {
  struct Case {
    std::string_view name;
    MeshResult result;
    std::string_view message;
  };
  // Non-finite values are built from numeric_limits because no literal spells them.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Starts from a finite measured pair and spoils only the server's jitter. The bad value then
  // sits after a whole good pair, so it is found only once writing has already got past valid
  // data.
  PairOutcome bad_server = measured(1, 0, 1e9, 20);
  bad_server.server_result.jitter_ms = -kInf;
  const Case cases[] = {
      {"elapsed time",
       {.nodes = numbered_nodes(1), .elapsed_s = kInf},
       "json: unsupported value: +Inf"},
      {"a client's result",
       {.nodes = numbered_nodes(2), .pairs = {measured(0, 1, nan, 20)}},
       "json: unsupported value: NaN"},
      {"a server's result after a good pair",
       {.nodes = numbered_nodes(2), .pairs = {measured(0, 1, 1e9, 20), bad_server}},
       "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Expected<std::string> json = json_of(c.result);
    // If formatting unexpectedly succeeds, the produced text is printed to show where the value
    // slipped through.
    ASSERT_FALSE(json.has_value()) << *json;
    EXPECT_EQ(json.error().message(), c.message);
    // Written in pieces, it fails as whole, before any piece.
    std::size_t pieces = 0;
    // The streaming writer must report the same error as json_of. The counting sink records
    // whether any text reached it. judge_mesh is called with default options, which is enough to
    // get a verdict to write.
    const Expected<bool> written =
        write_mesh_json(c.result, judge_mesh(c.result, {}), [&](std::string_view) {
          ++pieces;
          return true;
        });
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), c.message);
    // Zero pieces: a failure caused by a bad number means the sink never sees part of a document
    // that would be left invalid.
    EXPECT_EQ(pieces, 0U);
  }
}

// A document larger than a piece is handed on in pieces that make it whole, none much larger
// than a piece; a sink that says stop gets nothing more.
TEST(WriteMeshJson, HandsOnTheDocumentInPiecesAndStopsWhenTold) {
  // 80 nodes with every ordered pair except self-pairs gives 80 × 79 = 6320 measured pairs. That
  // is enough text to span several pieces.
  MeshResult result{.nodes = numbered_nodes(80)};
  // Pairs are pushed client-major, so their order is the order the document must keep.
  for (std::size_t client = 0; client < 80; ++client) {
    for (std::size_t server = 0; server < 80; ++server) {
      if (client != server) result.pairs.push_back(measured(client, server, 9e9, 30));
    }
  }
  // The same verdict object is passed to both the whole formatter and the streaming writer, so
  // their outputs can be compared byte for byte.
  const Verdict verdict = judge_mesh(result, {});
  const Expected<std::string> whole = format_mesh_json(result, verdict);
  ASSERT_TRUE(whole.has_value());
  // Guard that the document really spans more than two pieces. Without it, a larger
  // kJsonPieceBytes could let the streaming checks pass with a single piece.
  ASSERT_GT(whole->size(), 2 * kJsonPieceBytes);

  std::vector<std::string> pieces;
  // Each piece is copied into a std::string, since the view the sink receives need not outlive the
  // call.
  const Expected<bool> written = write_mesh_json(result, verdict, [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  });
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(*written);
  // At least two pieces proves the document was split rather than handed over whole.
  ASSERT_GE(pieces.size(), 2U);
  std::string joined;
  for (const std::string& piece : pieces) {
    // A piece may exceed kJsonPieceBytes, but by less than 4096 bytes. A cut is allowed to run
    // past the nominal size, though not far past it.
    EXPECT_LT(piece.size(), kJsonPieceBytes + 4096);
    joined += piece;
  }
  // Concatenated pieces must equal format_mesh_json's text exactly, so no byte is lost, repeated
  // or reordered at a cut.
  EXPECT_EQ(joined, *whole);

  std::size_t calls = 0;
  // The sink refuses the first piece it is given.
  const Expected<bool> stopped = write_mesh_json(result, verdict, [&](std::string_view) {
    ++calls;
    return false;
  });
  // Being told to stop is not an error: the result holds a value, and that value is false. Exactly
  // one call shows the writer makes no further calls after a false.
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(*stopped);
  EXPECT_EQ(calls, 1U);
}

// A failed pair carries an infinite avg_bps, yet formatting succeeds. This is because the figures
// of a failed pair are never examined.
TEST(FormatMeshJson, IgnoresTheFiguresOfAFailedPair) {
  // A failed pair says only why; numbers it may hold are not written, so none can fail.
  const MeshResult result{
      .nodes = numbered_nodes(2),
      .pairs = {{.client = 0,
                 .server = 1,
                 .result = {.avg_bps = std::numeric_limits<double>::infinity()},
                 .error = "refused"}},
  };
  // Unlike the non-finite cases, this must succeed, since the only bad number belongs to a pair
  // that reports an error.
  const Expected<std::string> json = json_of(result);
  ASSERT_TRUE(json.has_value()) << json.error().message();
  // Searching the whole text for avg_bps shows that no result object was written for the pair. The
  // key name does not occur inside median_bps or the other verdict keys.
  EXPECT_EQ(json->find("avg_bps"), std::string::npos) << *json;
}

}  // namespace
}  // namespace orvo::mesh

namespace orvo::mesh {
namespace {

// A pair built with not_measured is written like a failure. Its error text is "not measured: "
// followed by the reason, with no result objects.
TEST(FormatMeshJson, WritesAPairNotMeasuredWithItsReason) {
  MeshResult result{.nodes = testing::numbered_nodes(2),
                    .pairs = {not_measured(1, 0, "interrupted")}};
  // Set explicitly, so the expected text shows a tries count of 0.
  result.pairs[0].tries = 0;  // of a round not begun
  const Expected<std::string> json = json_of(result);
  ASSERT_TRUE(json.has_value()) << json.error().message();
  // Matches the pair's whole block, indentation included, anywhere in the document. This pins the
  // block's layout without restating the rest of the document.
  EXPECT_NE(json->find("    {\n"
                       "      \"client\": \"node2\",\n"
                       "      \"server\": \"node1\",\n"
                       "      \"error\": \"not measured: interrupted\",\n"
                       "      \"tries\": 0\n"
                       "    }\n"),
            std::string::npos)
      << *json;
}

}  // namespace
}  // namespace orvo::mesh

namespace orvo::mesh {
namespace {

// The verdict at the document's end: a slow pair with its fall from the baseline, a node suspect
// with its medians and a link suspect; each pair the baseline measured holds its change.
TEST(FormatMeshJson, EndsWithTheVerdict) {
  // Six pairs over three nodes. Sorted, the rates are 1, 1, 7, 10, 10 and 10.5 (×1e9), so the
  // median is (7 + 10) / 2 = 8.5e9 and threshold_bps is half of it, 4.25e9. Both 1e9 pairs,
  // node2→node3 and node1→node3, fall below the threshold. 10.25e9 is the median of the two pairs
  // that do not involve node3, 10e9 and 10.5e9.
  const MeshResult result{
      .nodes = testing::numbered_nodes(3),
      .pairs = {testing::measured(0, 1, 10e9, 20), testing::measured(1, 2, 1e9, 20),
                testing::measured(2, 0, 10e9, 20), testing::measured(0, 2, 1e9, 20),
                testing::measured(1, 0, 10.5e9, 20), testing::measured(2, 1, 7e9, 20)}};
  // The baseline lists node4, which this run lacks, and omits node1, which this run has. That
  // gives only_there ["node4"] and only_here ["node1"]. Its one pair, node3→node2 at 10e9, matches
  // the last measured pair at 7e9: a fall of (10 − 7) / 10 = 30 percent.
  const Baseline baseline{.nodes = {"node4", "node2", "node3"},
                          .pairs = {{.client = "node3", .server = "node2", .bps = 10e9}}};
  // A baseline is passed, so the verdict carries a baseline section. The 30 percent fall makes
  // node3→node2 slow even though 7e9 is above the threshold.
  const Expected<std::string> json = format_mesh_json(result, judge_mesh(result, {}, &baseline));
  ASSERT_TRUE(json.has_value()) << json.error().message();
  // The text from "verdict" to the end is compared, so the verdict must also be the document's
  // last key.
  const std::size_t verdict = json->find("  \"verdict\": ");
  ASSERT_NE(verdict, std::string::npos) << *json;
  // Slow pairs appear in the order they were measured, and only the baseline-matched one carries
  // drop_percent. The status is 2 in this case, against 1 for the failure-only cases above.
  EXPECT_EQ(json->substr(verdict),
            "  \"verdict\": {\n"
            "    \"status\": 2,\n"
            "    \"threshold_bps\": 4250000000,\n"
            "    \"rule\": \"relative\",\n"
            "    \"median_bps\": 8500000000,\n"
            "    \"slow\": [\n"
            "      {\n"
            "        \"client\": \"node2\",\n"
            "        \"server\": \"node3\",\n"
            "        \"bps\": 1000000000\n"
            "      },\n"
            "      {\n"
            "        \"client\": \"node1\",\n"
            "        \"server\": \"node3\",\n"
            "        \"bps\": 1000000000\n"
            "      },\n"
            "      {\n"
            "        \"client\": \"node3\",\n"
            "        \"server\": \"node2\",\n"
            "        \"bps\": 7000000000,\n"
            "        \"drop_percent\": 30\n"
            "      }\n"
            "    ],\n"
            "    \"suspects\": [\n"
            "      {\n"
            "        \"kind\": \"node\",\n"
            "        \"node\": \"node3\",\n"
            "        \"direction\": \"sending\",\n"
            "        \"pairs\": 2,\n"
            "        \"of\": 2,\n"
            "        \"median_bps\": 1000000000,\n"
            "        \"elsewhere_bps\": 10250000000,\n"
            "        \"cause\": null\n"
            "      },\n"
            "      {\n"
            "        \"kind\": \"link\",\n"
            "        \"client\": \"node3\",\n"
            "        \"server\": \"node2\",\n"
            "        \"bps\": 7000000000,\n"
            "        \"drop_percent\": 30\n"
            "      }\n"
            "    ],\n"
            "    \"baseline\": {\n"
            "      \"started_at\": null,\n"
            "      \"only_here\": [\n"
            "        \"node1\"\n"
            "      ],\n"
            "      \"only_there\": [\n"
            "        \"node4\"\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}\n");
  // The pair the baseline measured holds its change after its tries; the others none.
  const boost::json::array pairs = boost::json::parse(*json).as_object().at("pairs").as_array();
  // Only the last pair, the one the baseline also measured, holds change_percent. The other five
  // pairs must not have the key at all.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(i);
    const boost::json::object& pair = pairs[i].as_object();
    EXPECT_EQ(pair.contains("change_percent"), i == 5);
  }
  // The change is signed: −30 for a fall. It follows tries as the last key of that pair's object.
  EXPECT_NE(json->find("      \"tries\": 1,\n      \"change_percent\": -30\n    }\n"),
            std::string::npos);
}

}  // namespace
}  // namespace orvo::mesh
