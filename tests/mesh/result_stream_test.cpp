// orvo-benchmark's JSON results read back as they arrive, in any pieces.
#include "mesh/result_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvo::mesh {
namespace {

using ::testing::HasSubstr;

constexpr char kResult[] =
    "{\n  \"min_bps\": 1,\n  \"max_bps\": 3,\n  \"avg_bps\": 2.5,\n  \"stdev_bps\": 0.5,\n"
    "  \"min_ms\": 38,\n  \"max_ms\": 42,\n  \"avg_ms\": 40,\n  \"jitter_ms\": 0.25\n}\n";
constexpr char kErrorResult[] =
    "{\n  \"min_bps\": 0,\n  \"max_bps\": 0,\n  \"avg_bps\": 0,\n  \"stdev_bps\": 0,\n"
    "  \"min_ms\": 0,\n  \"max_ms\": 0,\n  \"avg_ms\": 0,\n  \"jitter_ms\": 0,\n"
    "  \"error\": \"iperf3 error: unable to connect to server: Connection refused\"\n}\n";

// Feeds `text` in pieces of `piece` bytes.
void feed_in_pieces(ResultStream& stream, std::string_view text, std::size_t piece) {
  for (std::size_t at = 0; at < text.size(); at += piece) stream.feed(text.substr(at, piece));
}

TEST(ResultStream, ReadsAServersResultsInAnyPieces) {
  const std::string output = std::string(kResult) + kErrorResult + kResult;
  for (std::size_t piece : {1U, 2U, 7U, 4096U}) {
    SCOPED_TRACE(piece);
    ResultStream stream(true);
    stream.feed("57705");
    feed_in_pieces(stream, output, piece);
    ASSERT_FALSE(stream.failure()) << stream.failure()->message();
    EXPECT_EQ(stream.port(), 57705);
    ASSERT_TRUE(stream.has_result());
    const iperf::NetworkResult first = stream.take_result();
    EXPECT_EQ(first.avg_bps, 2.5);
    EXPECT_EQ(first.avg_ms, 40);
    EXPECT_EQ(first.jitter_ms, 0.25);
    EXPECT_EQ(first.error_text, "");
    ASSERT_TRUE(stream.has_result());
    EXPECT_EQ(stream.take_result().error_text,
              "iperf3 error: unable to connect to server: Connection refused");
    ASSERT_TRUE(stream.has_result());
    EXPECT_EQ(stream.take_result().max_bps, 3);
    EXPECT_FALSE(stream.has_result());
    EXPECT_TRUE(stream.at_boundary());
  }
}

TEST(ResultStream, TakesThePortFromTheFirstPieceAtOnce) {
  // The server writes nothing after its port until a test has run.
  ResultStream stream(true);
  EXPECT_FALSE(stream.port());
  stream.feed("57705");
  EXPECT_EQ(stream.port(), 57705);
  EXPECT_TRUE(stream.at_boundary());
  stream.feed(kResult);
  EXPECT_TRUE(stream.has_result());
}

TEST(ResultStream, ResultsOfAClientHaveNoPort) {
  ResultStream stream(false);
  stream.feed(kResult);
  EXPECT_FALSE(stream.port());
  ASSERT_TRUE(stream.has_result());
  EXPECT_EQ(stream.take_result().min_bps, 1);
  EXPECT_TRUE(stream.at_boundary());
}

TEST(ResultStream, FailsOnWhatIsNotAResult) {
  struct Case {
    bool port_first;
    std::string text;
    const char* why;
  };
  const std::vector<Case> cases{
      {true, "0{}", "the port is not a number from 1 to 65535"},
      {true, "65536{}", "the port is not a number from 1 to 65535"},
      {true, "123456", "the port is not a number from 1 to 65535"},
      {true, "x", "the port is not a number from 1 to 65535"},
      {false, "[1]", "not a result: not a JSON object"},
      {false, "{\"min_bps\": 1}", "not a result: no number \"max_bps\""},
      {false, "{\"min_bps\": \"1\"}", "not a result: no number \"min_bps\""},
      {false, "Error running client", "not JSON"},
      {false, std::string(kResult, sizeof kResult - 3) + ", \"error\": 3}",
       "not a result: \"error\" is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResultStream stream(c.port_first);
    stream.feed(c.text);
    ASSERT_TRUE(stream.failure());
    EXPECT_THAT(stream.failure()->message(), HasSubstr(c.why));
    EXPECT_FALSE(stream.has_result());
  }
}

TEST(ResultStream, AStreamCutInsideAnObjectIsNotAtABoundary) {
  ResultStream stream(false);
  stream.feed(std::string_view(kResult).substr(0, 20));
  EXPECT_FALSE(stream.has_result());
  EXPECT_FALSE(stream.failure());
  EXPECT_FALSE(stream.at_boundary());
}

}  // namespace
}  // namespace orvo::mesh
