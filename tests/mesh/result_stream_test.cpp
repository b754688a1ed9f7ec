// orvo-benchmark's JSON results read back as they arrive, in any pieces.
#include "mesh/result_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvo::mesh {
namespace {

using ::testing::HasSubstr;

// kResult is one pretty-printed result. kErrorResult has zero for every number and adds an "error"
// string.
constexpr char kResult[] =
    "{\n  \"min_bps\": 1,\n  \"max_bps\": 3,\n  \"avg_bps\": 2.5,\n  \"stdev_bps\": 0.5,\n"
    "  \"min_ms\": 38,\n  \"max_ms\": 42,\n  \"avg_ms\": 40,\n  \"jitter_ms\": 0.25\n}\n";
constexpr char kErrorResult[] =
    "{\n  \"min_bps\": 0,\n  \"max_bps\": 0,\n  \"avg_bps\": 0,\n  \"stdev_bps\": 0,\n"
    "  \"min_ms\": 0,\n  \"max_ms\": 0,\n  \"avg_ms\": 0,\n  \"jitter_ms\": 0,\n"
    "  \"error\": \"iperf3 error: unable to connect to server: Connection refused\"\n}\n";

// Feeds `text` in pieces of `piece` bytes.
void feed_in_pieces(ResultStream& stream, std::string_view text, std::size_t piece) {
  // substr cuts the last piece short to what remains, so a piece larger than the text feeds it
  // whole.
  for (std::size_t at = 0; at < text.size(); at += piece) stream.feed(text.substr(at, piece));
}

// Each piece size gets a fresh stream that reads the port first and then three objects back to
// back. Results are taken in the order they arrived, and an "error" field lands in error_text. A
// size of 1 splits every number and key, while 4096 feeds everything at once.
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

// The port is complete once no further digit could keep it within 65535. "57705" and "12345" would
// become six digits, and "7000" would become 70000. "52", "5201" and "6553" could still grow into
// 520, 52010 or 65530, so they stay pending until end_port() or a "{".
TEST(ResultStream, TakesThePortOnceItsDigitsAreComplete) {
  struct Case {
    std::vector<std::string> pieces;
    std::optional<int> port;  // after the last piece
    bool pending;             // then: digits that end_port() takes
  };
  const std::string result = kResult;
  const std::vector<Case> cases{
      // A port that no further digit could extend, or one followed by what is no digit.
      {{"57705"}, 57705, false},
      {{"7000"}, 7000, false},
      {{"57", "705" + result}, 57705, false},
      {{"5", "7", "7", "0", "5"}, 57705, false},
      {{"12", "345"}, 12345, false},
      {{"52", "01", result}, 5201, false},
      {{"5201" + result}, 5201, false},
      // Digits that may go on: only the pause after them ends them.
      {{"52"}, std::nullopt, true},
      {{"52", "01"}, std::nullopt, true},
      {{"6553"}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pieces));
    ResultStream stream(true);
    for (const std::string& piece : c.pieces) stream.feed(piece);
    ASSERT_FALSE(stream.failure()) << stream.failure()->message();
    EXPECT_EQ(stream.port(), c.port);
    EXPECT_EQ(stream.port_pending(), c.pending);
    stream.end_port();
    EXPECT_FALSE(stream.port_pending());
    ASSERT_TRUE(stream.port());
    // The expected port is rebuilt from each piece's text up to its first "{", or the whole piece
    // when there is none.
    EXPECT_EQ(std::to_string(*stream.port()), [&] {
      std::string digits;
      for (const std::string& piece : c.pieces) digits += piece.substr(0, piece.find('{'));
      return digits;
    }());
    // After the port, with or without end_port(), the stream still reads a result.
    stream.feed(kResult);
    EXPECT_TRUE(stream.has_result());
  }
}

// The counters count bytes before each feed, so the server is fed more than twice the bound and
// the client more than the bound.
TEST(ResultStream, HoldsNoMoreThanItsBoundWhileNoResultIsTaken) {
  // A server's results are taken as they come: its output may go on for ever.
  ResultStream server(true);
  server.feed("57705");
  const std::size_t result_bytes = std::string_view(kResult).size();
  for (std::size_t fed = 0; fed <= 2 * kMaxHeldOutputBytes; fed += result_bytes) {
    server.feed(kResult);
    ASSERT_TRUE(server.has_result());
    (void)server.take_result();
  }
  EXPECT_FALSE(server.failure());
  // What is held is bounded, results not taken included.
  ResultStream client(false);
  for (std::size_t fed = 0; fed <= kMaxHeldOutputBytes; fed += result_bytes) {
    client.feed(kResult);
  }
  ASSERT_TRUE(client.failure());
  EXPECT_EQ(client.failure()->message(), "more than 1 MiB of output");
  // An unclosed string grows by half the bound per feed, so the stream must fail by the third feed
  // at the latest. The loop stops at the first failure.
  ResultStream string(false);
  string.feed("{\"min_bps\": \"");
  for (int i = 0; i < 3 && !string.failure(); ++i)
    string.feed(std::string(kMaxHeldOutputBytes / 2, 'x'));
  ASSERT_TRUE(string.failure());
  EXPECT_EQ(string.failure()->message(), "more than 1 MiB of output");
  EXPECT_FALSE(string.has_result());
}

TEST(ResultStream, ResultsOfAClientHaveNoPort) {
  // With false the stream expects no port and reads JSON from the first byte.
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
  // "123456" fails with no "{" after it, because six digits already exceed the range. In the last
  // case, sizeof counts the closing NUL, so sizeof kResult - 3 drops only "}\n". The object then
  // reopens to add an "error" that is a number.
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
    // Only a substring is required, so the message may carry more around the reason.
    EXPECT_THAT(stream.failure()->message(), HasSubstr(c.why));
    EXPECT_FALSE(stream.has_result());
  }
}

TEST(ResultStream, AStreamCutInsideAnObjectIsNotAtABoundary) {
  ResultStream stream(false);
  // Twenty bytes end inside the first object. That is neither a result nor a failure, only a
  // stream that has not reached an object's end.
  stream.feed(std::string_view(kResult).substr(0, 20));
  EXPECT_FALSE(stream.has_result());
  EXPECT_FALSE(stream.failure());
  EXPECT_FALSE(stream.at_boundary());
}

}  // namespace
}  // namespace orvo::mesh
