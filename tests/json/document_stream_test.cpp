// The incremental document reader: error texts, document boundaries and the independence of both
// from how the input is cut into pieces.
#include "json/document_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::json {
namespace {

// Counts the values of a document; enough to tell documents apart.
struct CountingHandler {
  using Result = int;
  int values = 0;
  void begin() { values = 0; }
  void object_begin() { ++values; }
  void object_end() {}
  void array_begin() { ++values; }
  void array_end() {}
  void key_part(std::string_view) {}
  void key(std::string_view) {}
  void string_part(std::string_view) {}
  void string(std::string_view) { ++values; }
  void number_part(std::string_view) {}
  void number(std::string_view) { ++values; }
  void boolean(bool) { ++values; }
  void null() { ++values; }
  Expected<int> end() { return values; }
};

// One outcome as text: the value count, or "error: <message>".
std::string show(const Expected<int>& outcome) {
  return outcome ? std::to_string(*outcome) : "error: " + outcome.error().message();
}

// Feeds `input` cut at the given offsets and returns every outcome, in order.
std::vector<std::string> read(Mode mode, std::string_view input, std::vector<std::size_t> cuts) {
  DocumentStream<CountingHandler> stream(mode);
  std::vector<std::string> outcomes;
  auto sink = [&](Expected<int>&& outcome) { outcomes.push_back(show(outcome)); };
  std::size_t from = 0;
  cuts.push_back(input.size());
  for (std::size_t cut : cuts) {
    stream.feed(input.substr(from, cut - from), sink);
    from = cut;
  }
  stream.finish(sink);
  return outcomes;
}

// The outcomes for the whole input at once, after checking that every way of cutting it in two,
// and cutting it into single bytes, gives the same.
std::vector<std::string> read_any_cut(Mode mode, std::string_view input) {
  const std::vector<std::string> whole = read(mode, input, {});
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    EXPECT_EQ(read(mode, input, {cut}), whole) << "cut at " << cut;
  }
  std::vector<std::size_t> bytes;
  for (std::size_t cut = 1; cut < input.size(); ++cut) bytes.push_back(cut);
  EXPECT_EQ(read(mode, input, bytes), whole) << "cut into bytes";
  return whole;
}

TEST(DocumentStream, SingleDocumentErrorTexts) {
  struct Case {
    std::string_view input;
    std::string_view outcome;
  };
  const Case cases[] = {
      {R"({"a": [1, "x", true, null]})", "6"},
      {"\n\n  {\"a\":1}\n\n", "2"},
      {"", "error: unexpected end of JSON input"},
      {" \n\t ", "error: unexpected end of JSON input"},
      {"{\"a\":", "error: unexpected end of JSON input"},
      {"{\"a\": \"unfinished", "error: unexpected end of JSON input"},
      {"123", "1"},
      {"{} {}", "error: invalid character '{' after top-level value"},
      {"{}\n\nx", "error: invalid character 'x' after top-level value"},
      {"x", "error: invalid character 'x' looking for beginning of value"},
      {"WARNING: x\n{}", "error: invalid character 'W' looking for beginning of value"},
      {"{\"a\" 1}", "error: invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "error: invalid character '\"' after object key:value pair"},
      {"[1 2]", "error: invalid character '2' after array element"},
      {"{1}", "error: invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "error: invalid character '}' looking for beginning of object key string"},
      {"[1,]", "error: invalid character ']' looking for beginning of value"},
      {"{\"a\":tru}", "error: invalid character '}' in literal true (expecting 'e')"},
      {"[nul]", "error: invalid character ']' in literal null (expecting 'l')"},
      {"fx", "error: invalid character 'x' in literal false (expecting 'a')"},
      {"[\"a\x01\"]", "error: invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "error: invalid character '\\n' in string literal"},
      {"01", "error: invalid character '1' after top-level value"},
      {"-x", "error: invalid character 'x' in numeric literal"},
      {"1.x", "error: invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "error: invalid character 'x' in exponent of numeric literal"},
      {"[1e+]", "error: invalid character ']' in exponent of numeric literal"},
      {"\"\\q\"", "error: invalid character 'q' in string escape code"},
      {"\"\\u12x4\"", "error: invalid character 'x' in \\u hexadecimal character escape"},
      {"\xff", "error: invalid character '\u00ff' looking for beginning of value"},
      {"'a'", "error: invalid character '\\'' looking for beginning of value"},
      // Errors on later lines, where the reader restarts its error scanner at each line break.
      {"{\n\"a\":\n  x}", "error: invalid character 'x' looking for beginning of value"},
      {"{\n\"a\"\n 1}", "error: invalid character '1' after object key"},
      {"[\n1\n 2]", "error: invalid character '2' after array element"},
      {"{\n\"a\":1,\n 2}",
       "error: invalid character '2' looking for beginning of object key string"},
      {"{\n\"a\":1\n\n,\"b\":[\n]\n x}",
       "error: invalid character 'x' after object key:value pair"},
      {"[[\n[\n]]\n,\n]", "error: invalid character ']' looking for beginning of value"},
      {"{\"a\":\n{\"b\":\n[1,\n2]}\n}\n]", "error: invalid character ']' after top-level value"},
      // Invalid UTF-8 inside strings is not a syntax error.
      {"[\"\xff\xfe\"]", "2"},
      // Valid JSON the reader cannot represent fails like a wrong type: a syntax error anywhere,
      // or the input ending early, wins over it.
      {"{\"a\":1e99999999999}", "error: number out of range"},
      {"1e99999999999", "error: number out of range"},
      {"1e99999999999 -", "error: invalid character '-' after top-level value"},
      {"[1e99999999999\n,\n x]", "error: invalid character 'x' looking for beginning of value"},
      {"{\"a\":1e99999999999", "error: unexpected end of JSON input"},
      {"[\"\\ud800\"]", "error: invalid \\u escape: unpaired surrogate"},
      {"[\"\\udc00\"]", "error: invalid \\u escape: unpaired surrogate"},
      {"[\"\\ud800\\u0041\"]", "error: invalid \\u escape: unpaired surrogate"},
      {"{\"a\":\"\\ud800\"} x", "error: invalid character 'x' after top-level value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_any_cut(Mode::kSingleDocument, c.input),
              std::vector<std::string>{std::string(c.outcome)});
  }
}

TEST(DocumentStream, StreamHandsOnEveryDocument) {
  struct Case {
    std::string_view input;
    std::vector<std::string> outcomes;
  };
  const Case cases[] = {
      {"", {}},
      {" \n\n ", {}},
      {"{}{\"a\":1}", {"1", "2"}},
      {"{}\n\n[1]\n", {"1", "2"}},
      {"{\"a\":1}\n{\"b\"", {"2", "error: unexpected EOF"}},
      {"{\"a\":", {"error: unexpected EOF"}},
      // After a syntax error reading resumes at the next line that begins with "{".
      {"WARNING:  Size of data read\n{\"e\":1}\n",
       {"error: invalid character 'W' looking for beginning of value", "2"}},
      {"{\"a\" x {\"b\":1}\n  {\"c\":1}\n{\"d\":[]}",
       {"error: invalid character 'x' after object key", "2"}},
      {"{\"a\":1\n{\"b\":2}", {"error: invalid character '{' after object key:value pair", "2"}},
      {"x\n", {"error: invalid character 'x' looking for beginning of value"}},
      // A document the reader cannot represent fails alone, once it has ended.
      {"{\"a\":1e99999999999}\n{\"b\":1}", {"error: number out of range", "2"}},
      {"{\"a\":\"\\ud800\"}{\"b\":1}", {"error: invalid \\u escape: unpaired surrogate", "2"}},
      {"{\"a\":1e99999999999 x}\n{\"b\":1}",
       {"error: invalid character 'x' after object key:value pair", "2"}},
      {"{\"a\":[1e99999999999,\n{\"b\":1}", {"error: unexpected EOF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_any_cut(Mode::kStream, c.input), c.outcomes);
  }
}

TEST(DocumentStream, StreamDeliversADocumentWithoutWaitingForMoreBytes) {
  DocumentStream<CountingHandler> stream(Mode::kStream);
  std::vector<std::string> outcomes;
  auto sink = [&](Expected<int>&& outcome) { outcomes.push_back(show(outcome)); };
  stream.feed("{\"a\":[1,2]", sink);
  EXPECT_TRUE(outcomes.empty());
  stream.feed("}", sink);
  EXPECT_EQ(outcomes, std::vector<std::string>{"4"});
  stream.feed("{", sink);
  stream.feed("}", sink);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"4", "1"}));
}

TEST(DocumentStream, RefusesNestingBeyondTheLimit) {
  const std::string deep_enough(kMaxDepth, '[');
  const std::string too_deep(kMaxDepth + 1, '[');
  EXPECT_EQ(read(Mode::kSingleDocument, deep_enough + std::string(kMaxDepth, ']'), {}),
            std::vector<std::string>{std::to_string(kMaxDepth)});
  EXPECT_EQ(read(Mode::kSingleDocument, too_deep, {}),
            std::vector<std::string>{"error: exceeded max depth"});
}

TEST(DocumentStream, LongLinesKeepTheirErrorText) {
  // A line far longer than the reader keeps for its error scanner.
  std::string line = "[";
  for (int i = 0; i < 50000; ++i) line += "\"abc\", ";
  line += "1 2]";
  EXPECT_EQ(read(Mode::kSingleDocument, line, {100, 70001, 200000}),
            std::vector<std::string>{"error: invalid character '2' after array element"});
}

}  // namespace
}  // namespace orvo::json
