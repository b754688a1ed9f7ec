// Reading iperf3 reports into the report record: real iperf3 output, the key rules and type errors.
#include "iperf/report_reader.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvo::iperf {
namespace {

// Reads a fixture in binary mode so the bytes reach the reader unchanged; a missing file fails the
// test through the EXPECT but still returns an empty string, so the caller goes on and its
// comparison fails as well.
std::string sample(const std::string& name) {
  std::ifstream in(std::string(ORVO_SOURCE_DIR) + "/tests/fixtures/iperf3/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A record as one line of text, so that whole records compare and print readably.
std::string show(const Expected<Iperf3Report>& outcome) {
  // A failed read shows only its message, so an error outcome compares equal to the record strings
  // in the cases only when the text matches exactly.
  if (!outcome) return "error: " + outcome.error().message();
  std::ostringstream out;
  // Seventeen significant digits print every double so that it reads back as the same value, so
  // 21318765084.455528 in an expectation pins the exact bits the reader produced.
  out.precision(17);
  // Prints a sample list as name(v1,v2,...); an empty vector prints as name(), which is how "no
  // samples" appears in every expectation.
  const auto list = [&](const char* name, const std::vector<double>& samples) {
    out << name << "(";
    for (std::size_t i = 0; i < samples.size(); ++i) out << (i > 0 ? "," : "") << samples[i];
    out << ")";
  };
  list("bw", outcome->bandwidth_samples);
  list(" rtt", outcome->rtt_samples);
  // The error text and the port-taken mark appear only when set, so a plain report shows just its
  // two lists.
  if (!outcome->error_text.empty()) out << " error=" << outcome->error_text;
  if (outcome->port_taken) out << " port-taken";
  return out.str();
}

// Feeds the text in slices of `piece` bytes, the last one shorter; a piece equal to the size gives
// a single feed, and an empty text gives no feed at all before finish().
std::string read_in_pieces(std::string_view text, std::size_t piece) {
  ReportReader reader;
  for (std::size_t at = 0; at < text.size(); at += piece) reader.feed(text.substr(at, piece));
  return show(reader.finish());
}

// Two feeds split at `cut`; cut 0 or cut == size makes one of them empty, so every split loop also
// checks that an empty feed changes nothing.
std::string read_split_at(std::string_view text, std::size_t cut) {
  ReportReader reader;
  reader.feed(text.substr(0, cut));
  reader.feed(text.substr(cut));
  return show(reader.finish());
}

TEST(ReportReader, ReadsARealReverseModeClientReport) {
  const std::string text = sample("client-reverse.json");
  // Three intervals of one stream give three bandwidth samples, in interval order; this report has
  // no rtt values, so the rtt list stays empty.
  EXPECT_EQ(read_in_pieces(text, text.size()),
            "bw(21318765084.455528,19925901273.737324,17925549043.761742) rtt()");
}

TEST(ReportReader, ReadsEveryStreamOfEveryInterval) {
  const std::string text = sample("client-reverse-2streams.json");
  const std::string whole = read_in_pieces(text, text.size());
  // Two streams in each interval give four samples, one per stream per interval, all in one flat
  // list.
  EXPECT_EQ(whole,
            "bw(10816063987.835066,10801269936.339235,8512477642.6992216,8512508753.3802919) "
            "rtt()");
}

TEST(ReportReader, ReadsIperf3ErrorReports) {
  // Error reports carry no intervals, so both lists are empty and only the text under "error" is
  // kept.
  EXPECT_EQ(read_in_pieces(sample("client-connection-refused.json"), 4096),
            "bw() rtt() error=unable to connect to server: Connection refused");
  EXPECT_EQ(read_in_pieces(sample("client-server-busy.json"), 4096),
            "bw() rtt() error=the server is busy running a test. try again later");
}

TEST(ReportReader, TellsAPortTakenFromOtherListenFailures) {
  // iperf3 3.9 follows the reason with a second "error": the text shown is the last, but the
  // reason still counts.
  EXPECT_EQ(read_in_pieces(sample("server-port-taken.json"), 4096),
            "bw() rtt() error=error - unable to start listener for connections: Address already "
            "in use port-taken");
  // Slices of 7 bytes cut the 3.9 report's text in many places; the shown text is the later
  // "exiting", yet port-taken stays set from the earlier reason.
  EXPECT_EQ(read_in_pieces(sample("server-port-taken-3.9.json"), 7),
            "bw() rtt() error=exiting port-taken");
  // The same listener failure with another cause sets no port-taken; the cut at 20 falls inside
  // the error string.
  EXPECT_EQ(read_split_at(R"({"error":"error - unable to start listener for connections: )"
                          R"(Permission denied"})",
                          20),
            "bw() rtt() error=error - unable to start listener for connections: Permission "
            "denied");
  // Text after "Address already in use" is enough to clear the port-taken mark, so the match is on
  // the whole reason and not on a prefix; the cut at 30 again falls inside the string.
  EXPECT_EQ(read_split_at(R"({"error":"error - unable to start listener for connections: )"
                          R"(Address already in use, twice"})",
                          30),
            "bw() rtt() error=error - unable to start listener for connections: Address already "
            "in use, twice");
}

// listen_failed is wider than port_taken: a permission error sets it but not port_taken, while a
// client-side error and a busy server set neither.
TEST(ReportReader, TellsAFailedListenerFromOtherErrors) {
  // Any "error" that says iperf3 could not listen counts, the last shown or not; errors of a test
  // that a client started, and reports without an error, do not.
  struct Case {
    std::string name;
    std::string input;
    bool listen_failed;
  };
  const Case cases[] = {
      {"port taken", sample("server-port-taken.json"), true},
      {"port taken, 3.9", sample("server-port-taken-3.9.json"), true},
      {"permission denied",
       R"({"error":"error - unable to start listener for connections: Permission denied"})", true},
      {"a bare connection",
       R"({"error":"error - unable to receive parameters from client: Bad file descriptor"})",
       false},
      {"the server busy", sample("client-server-busy.json"), false},
      {"a test", sample("client-reverse.json"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportReader reader;
    reader.feed(c.input);
    const Expected<Iperf3Report> report = reader.finish();
    // Every case here is a well-formed report, so a failed read is a broken test case rather than
    // a false flag.
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->listen_failed, c.listen_failed);
  }
}

// Each text's result must come out the same whatever feeding produced it, including the error
// results, so none of the reader's state may depend on where a piece ended.
TEST(ReportReader, CuttingTheOutputAnywhereChangesNothing) {
  const std::string report = sample("client-reverse.json");
  const std::vector<std::string> texts = {
      report, report.substr(0, report.size() / 2),       // cut short
      report + "\n" + report,                            // two documents
      report.substr(0, 900) + "x" + report.substr(900),  // a stray byte inside
  };
  for (const std::string& text : texts) {
    const std::string whole = read_in_pieces(text, text.size());
    SCOPED_TRACE(whole);
    // Every cut from 0 to the full size is tried, so this loop costs the text length squared in
    // bytes read.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      ASSERT_EQ(read_split_at(text, cut), whole) << "cut at " << cut;
    }
    EXPECT_EQ(read_in_pieces(text, 1), whole);
    EXPECT_EQ(read_in_pieces(text, 7), whole);
  }
  // Half a document is a syntax error at finish rather than an empty record.
  EXPECT_EQ(read_in_pieces(texts[1], texts[1].size()), "error: unexpected end of JSON input");
  // A second document after the first is rejected as a whole; ReportReader reads exactly one
  // value.
  EXPECT_EQ(read_in_pieces(texts[2], texts[2].size()),
            "error: invalid character '{' after top-level value");
}

TEST(ReportReader, FollowsTheKeyRules) {
  struct Case {
    std::string_view input;
    std::string_view record;
  };
  // For the number cases, 1000e-330 is 1e-327, below even the subnormal range, so it reads as zero
  // and is no sample, while 0.0001e312 is 1e308 and stays within range.
  const Case cases[] = {
      // Keys match regardless of case, also with Unicode case folding.
      {R"({"Intervals":[{"Streams":[{"Bits_Per_Second":5,"RTT":7}]}]})", "bw(5) rtt(7)"},
      {"{\"intervals\":[{\"\xc5\xbftreams\":[{\"rtt\":3}]}]}", "bw() rtt(3)"},
      // A repeated key replaces; null leaves the field as it was.
      {R"({"intervals":[{"streams":[{"bits_per_second":1}]}],"intervals":[{"streams":[{"bits_per_second":2}]}]})",
       "bw(2) rtt()"},
      {R"({"intervals":[{"streams":[{"bits_per_second":1}]},{"streams":[{"bits_per_second":2}],"streams":[{"bits_per_second":3}]}]})",
       "bw(1,3) rtt()"},
      {R"({"intervals":[{"streams":[{"bits_per_second":1},{"rtt":4}],"streams":[{"rtt":9,"rtt":8}]}]})",
       "bw() rtt(8)"},
      {R"({"intervals":[{"streams":[{"bits_per_second":1}]}],"intervals":null})", "bw(1) rtt()"},
      {R"({"error":"a","error":null})", "bw() rtt() error=a"},
      {R"({"intervals":[{"streams":[{"bits_per_second":6,"rtt":null}]}]})", "bw(6) rtt()"},
      {R"({"intervals":[null,{"streams":[null]}]})", "bw() rtt()"},
      // Unknown keys are skipped whatever they hold, also known names at other depths.
      {R"({"end":{"streams":[{"rtt":"x"}]},"x":{"intervals":"y"},"intervals":[{"sum":{"rtt":[1]}}]})",
       "bw() rtt()"},
      {"null", "bw() rtt()"},
      {"  {}\n", "bw() rtt()"},
      // Zero and negative values are no samples; the two tests are independent.
      {R"({"intervals":[{"streams":[{"bits_per_second":0,"rtt":5},{"bits_per_second":-1,"rtt":0}]}]})",
       "bw() rtt(5)"},
      // Numbers: integers, exponents, underflow to zero, a report without intervals.
      {R"({"intervals":[{"streams":[{"bits_per_second":12345678901234567890,"rtt":1e-400}]}]})",
       "bw(1.2345678901234567e+19) rtt()"},
      {R"({"intervals":[{"streams":[{"bits_per_second":2.5E+3,"rtt":-7}]}]})", "bw(2500) rtt()"},
      // Below a double's range a number reads as zero of its sign; a subnormal is kept.
      {R"({"intervals":[{"streams":[{"bits_per_second":5e-324,"rtt":-0.00012e-320}]}]})",
       "bw(4.9406564584124654e-324) rtt()"},
      {R"({"intervals":[{"streams":[{"bits_per_second":1000e-330,"rtt":0.0001e312}]}]})",
       "bw() rtt(1e+308)"},
      // Invalid UTF-8 in the error text becomes U+FFFD, one for each byte.
      {"{\"error\":\"a\xff\xfe"
       "b\\u00e9\"}",
       "bw() rtt() error=a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\xC3\xA9"},
      // Values of the wrong type.
      {R"({"intervals":[{"streams":[{"rtt":"x"}]}]})",
       "error: cannot read string into field intervals.streams.rtt of type double"},
      {R"({"intervals":[{"streams":[{"bits_per_second":true}]}]})",
       "error: cannot read bool into field intervals.streams.bits_per_second of type double"},
      {R"({"intervals":{}})", "error: cannot read object into field intervals of type []interval"},
      {R"({"intervals":[1]})", "error: cannot read number into field intervals of type interval"},
      {R"({"intervals":[{"streams":"s"}]})",
       "error: cannot read string into field intervals.streams of type []stream"},
      {R"({"intervals":[{"streams":[[]]}]})",
       "error: cannot read array into field intervals.streams of type stream"},
      {R"({"error":5})", "error: cannot read number into field error of type string"},
      {R"({"error":{"a":1}})", "error: cannot read object into field error of type string"},
      {"[]", "error: cannot read array into value of type report"},
      {"\"report\"", "error: cannot read string into value of type report"},
      {R"({"intervals":[{"streams":[{"rtt":1e400}]}]})",
       "error: cannot read number 1e400 into field intervals.streams.rtt of type double"},
      // The first wrong type is the one reported; a syntax error anywhere wins over it.
      {R"({"error":1,"intervals":2})", "error: cannot read number into field error of type string"},
      {R"({"error":1} x)", "error: invalid character 'x' after top-level value"},
      {R"({"error":1,)", "error: unexpected end of JSON input"},
  };
  // Each case is read whole and then at every single cut, so key matching, null handling and type
  // errors are checked across piece boundaries too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string whole = read_in_pieces(c.input, c.input.size());
    EXPECT_EQ(whole, c.record);
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      EXPECT_EQ(read_split_at(c.input, cut), whole) << "cut at " << cut;
    }
  }
}

// A report whose one long token begins at `token_at`, so that cuts can be placed where the bound
// falls within it.
struct LongTokenCase {
  std::string name;
  std::string input;
  std::size_t token_at;
  std::string record;
};

// token_at is the length of `before`, so token_at + bound is the byte inside the input where the
// bound ends within the token.
LongTokenCase long_token(std::string name, const std::string& before, const std::string& token,
                         const std::string& after, std::string record) {
  return {std::move(name), before + token + after, before.size(), std::move(record)};
}

TEST(ReportReader, KeepsABoundedPartOfAnyToken) {
  // For example, "far more" has 1000 b's, two bytes for the escaped é and one for \n past the kept
  // part, giving 1003 more bytes.
  const std::size_t bound = kMaxTokenBytes;
  const std::string a(bound, 'a');
  const std::string error = R"({"error":")";
  const std::string bps = R"({"intervals":[{"streams":[{"bits_per_second":)";
  const std::string bps_end = "}]}]}";
  // Numbers are quoted by at most 64 bytes: "1." plus 62 zeros is 64, so a number of bound + 1
  // bytes leaves bound + 1 - 64 unquoted, and 400 ones leave 336.
  const std::string into_bps = " into field intervals.streams.bits_per_second of type double";
  const std::string ones_64(64, '1');
  // In the split-character case, 0xff and bound - 2 a's fill bound - 1 bytes, so the three-byte
  // character would cross the bound and is dropped; it and the final b make the 4 more bytes.
  const LongTokenCase cases[] = {
      long_token("error text at the bound", error, a, R"("})", "bw() rtt() error=" + a),
      long_token("one byte more", error, a + "b", R"("})",
                 "bw() rtt() error=" + a + "... [1 more byte]"),
      long_token("far more, escapes counted as the bytes they stand for", error,
                 a + std::string(1000, 'b') + R"(\u00e9\n)", R"("})",
                 "bw() rtt() error=" + a + "... [1003 more bytes]"),
      // A character the bound would split is left out whole; invalid bytes kept become U+FFFD.
      long_token("cut before a split character", error,
                 "\xff" + std::string(bound - 2, 'a') + "\u20ac" + "b", R"("})",
                 "bw() rtt() error=\ufffd" + std::string(bound - 2, 'a') + "... [4 more bytes]"),
      long_token("a character that ends at the bound stays", error,
                 std::string(bound - 3, 'a') + "\u20ac" + "b", R"("})",
                 "bw() rtt() error=" + std::string(bound - 3, 'a') + "\u20ac... [1 more byte]"),
      // A number up to the bound is read; a longer one fails, its start quoted.
      long_token("number at the bound", bps, "1." + std::string(bound - 2, '0'), bps_end,
                 "bw(1) rtt()"),
      long_token("number beyond the bound", bps, "1." + std::string(bound - 1, '0'), bps_end,
                 "error: cannot read number 1." + std::string(62, '0') + "... [" +
                     std::to_string(bound + 1 - 64) + " more bytes]" + into_bps),
      long_token("number out of range, quoted by its start", bps, std::string(400, '1'), bps_end,
                 "error: cannot read number " + ones_64 + "... [336 more bytes]" + into_bps),
      long_token("number out of range, short enough to quote whole", bps,
                 std::string(60, '1') + "e999", bps_end,
                 "error: cannot read number " + std::string(60, '1') + "e999" + into_bps),
      // Keys and values that fill no field are not kept, however long.
      long_token("skipped key and string", R"({"x":")",
                 std::string(3 * bound, 'x') + R"(",")" + std::string(3 * bound, 'k'),
                 R"(":1,"intervals":[{"streams":[{"rtt":5}]}]})", "bw() rtt(5)"),
  };
  for (const LongTokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT stops at the first wrong whole read, since the cut checks below compare against it.
    const std::string whole = read_in_pieces(c.input, c.input.size());
    ASSERT_EQ(whole, c.record);
    // Single-byte pieces cross the bound at every byte; 4093 is a third piece size for the same
    // check.
    EXPECT_EQ(read_in_pieces(c.input, 1), whole);
    EXPECT_EQ(read_in_pieces(c.input, 4093), whole);
    // Every cut near where the bound falls, and a sample of cuts elsewhere.
    const std::size_t at_bound = c.token_at + bound;
    // The window of 17 cuts centred on the bound is clamped at the input's end; cuts outside it
    // are only sampled every 997 bytes.
    for (std::size_t cut = at_bound - 8; cut <= at_bound + 8 && cut <= c.input.size(); ++cut) {
      EXPECT_EQ(read_split_at(c.input, cut), whole) << "cut at " << cut;
    }
    for (std::size_t cut = 0; cut <= c.input.size(); cut += 997) {
      EXPECT_EQ(read_split_at(c.input, cut), whole) << "cut at " << cut;
    }
  }
}

// ReportStreamReader calls back once per outcome; finish() may add one more for input that was
// left open, so all outcomes are collected only after it returns.
std::vector<std::string> read_stream(std::string_view text, std::size_t piece) {
  std::vector<std::string> outcomes;
  ReportStreamReader reader(
      [&](Expected<Iperf3Report> outcome) { outcomes.push_back(show(outcome)); });
  for (std::size_t at = 0; at < text.size(); at += piece) reader.feed(text.substr(at, piece));
  reader.finish();
  return outcomes;
}

TEST(ReportStreamReader, ReadsARealServerStreamReportByReport) {
  const std::string text = sample("server-stream.out");
  const std::vector<std::string> whole = read_stream(text, text.size());
  // The sample has five outcomes: two reports with samples, one non-JSON line, and two error
  // reports.
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(whole[0], "bw(20890617600.905441,19002480699.526085) rtt(79,66)");
  EXPECT_EQ(whole[1], "bw(10235733788.323889,10225215682.318922) rtt(149,96)");
  // A line that is not JSON gives one failure and the reader goes on to the next report rather
  // than stopping.
  EXPECT_EQ(whole[2], "error: invalid character 'W' looking for beginning of value");
  EXPECT_EQ(
      whole[3],
      "bw() rtt() error=error - unable to receive parameters from client: Bad file descriptor");
  EXPECT_EQ(whole[4], "bw() rtt() error=interrupt - the server has terminated");
  // Every piece size must give the same list of outcomes as the whole read.
  for (std::size_t piece : {1uz, 2uz, 3uz, 64uz, 1000uz, 4096uz}) {
    EXPECT_EQ(read_stream(text, piece), whole) << "pieces of " << piece;
  }
}

TEST(ReportStreamReader, CutsALongErrorTextAndReadsTheNextReport) {
  const std::string text = R"({"error":")" + std::string(kMaxTokenBytes + 10, 'e') +
                           R"("})"
                           "\n"
                           R"({"intervals":[{"streams":[{"bits_per_second":7}]}]})";
  // The error text is kept to kMaxTokenBytes with a count of the rest, and the report after it
  // still parses, so cutting a token does not lose the reader's place.
  const std::vector<std::string> whole = read_stream(text, text.size());
  EXPECT_EQ(whole,
            (std::vector<std::string>{
                "bw() rtt() error=" + std::string(kMaxTokenBytes, 'e') + "... [10 more bytes]",
                "bw(7) rtt()"}));
  for (std::size_t piece : {1uz, 4096uz}) {
    EXPECT_EQ(read_stream(text, piece), whole) << "pieces of " << piece;
  }
}

TEST(ReportStreamReader, GoesOnAfterAWrongTypeAndReportsACutOffDocument) {
  const std::string text = R"({"intervals":[{"streams":[{"rtt":"slow"}]}]}{"error":"busy"})"
                           "\n{\"intervals\":[";
  // A wrong type ends only its own document, two objects with no separator are two reports, and an
  // object still open at finish gives "unexpected EOF", not ReportReader's end-of-input message.
  EXPECT_EQ(read_stream(text, text.size()),
            (std::vector<std::string>{
                "error: cannot read string into field intervals.streams.rtt of type double",
                "bw() rtt() error=busy", "error: unexpected EOF"}));
}

TEST(ReportStreamReader, GivesOneFailureForARunOfValuesThatAreNotReports) {
  // Whatever precedes, follows or sits between them, every object is a report of its own.
  const std::string report = R"({"intervals":[{"streams":[{"bits_per_second":7}]}]})";
  const std::string numbers = [] {
    std::string text;
    // A hundred thousand numbers, ten to a line, must still give one failure in all.
    for (int i = 0; i < 100000; ++i) text += std::to_string(i) + (i % 10 == 9 ? "\n" : " ");
    return text;
  }();
  const std::string arrays = [] {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += i % 2 == 0 ? "[]" : "[1,[\"x\"]]\n";
    return text;
  }();
  const std::string quotes(1024 * 1024, '"');
  // Pairs of quotes are empty strings; with one more quote added, 64 KiB + 2 quotes close every
  // string, while left as is the last one stays open.
  const std::string some_quotes(64 * 1024 + 1, '"');  // the odd one left open: a string cut short
  const std::string string_error = "error: cannot read string into value of type report";
  const std::string number_error = "error: cannot read number into value of type report";
  const std::string array_error = "error: cannot read array into value of type report";
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> outcomes;
  };
  // A syntax error inside a run of strings is absorbed into that run's string failure, whereas a
  // run that begins with a bad character reports that character instead.
  const Case cases[] = {
      {"1 MiB of '\"'", quotes, {string_error}},
      {"numbers, on lines and between them", numbers, {number_error}},
      {"arrays", arrays, {array_error}},
      {"values of every kind", "\"a\" 1 true [] \"b\"\n2 false", {string_error}},
      {"a string cut short after a run", "\"a\" \"b\" \"unfinished", {string_error}},
      {"a report after the garbage", some_quotes + "\"" + report, {string_error, "bw(7) rtt()"}},
      {"the garbage cut short", report + some_quotes, {"bw(7) rtt()", string_error}},
      {"garbage between reports",
       report + numbers + report + "\n" + arrays + some_quotes + "\"\n" + report,
       {"bw(7) rtt()", number_error, "bw(7) rtt()", array_error, "bw(7) rtt()"}},
      {"a syntax error in the run",
       "\"a\" x \"b\"\n\"c\"\n" + report + "\n",
       {string_error, "bw(7) rtt()"}},
      {"a line that is not JSON, then values",
       "WARNING: x\n\"a\"\n[]\n" + report,
       {"error: invalid character 'W' looking for beginning of value", "bw(7) rtt()"}},
      {"malformed reports are each their own",
       R"({"intervals":1}{"intervals":2}"a"[])",
       {"error: cannot read number into field intervals of type []interval",
        "error: cannot read number into field intervals of type []interval", string_error}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each input is first read in one piece; smaller pieces then repeat it only where time allows.
    EXPECT_EQ(read_stream(c.input, c.input.size()), c.outcomes);
    for (std::size_t piece : {1uz, 7uz, 4096uz}) {
      if (piece < 4096 && c.input.size() > 4096) continue;  // time better spent elsewhere
      EXPECT_EQ(read_stream(c.input, piece), c.outcomes) << "pieces of " << piece;
    }
  }
}

// mallinfo2 reports the bytes malloc has handed out and not freed, so the check measures growth in
// everything the reader holds.
TEST(ReportStreamReader, KeepsNoMoreMemoryForMoreGarbage) {
  // The reader's buffers stay as they were after the first megabyte, whatever follows: values
  // that are not reports, a string without end, arrays nested as deep as allowed, over and over.
  const std::string pieces[] = {
      std::string(64 * 1024, '"'),
      [] {
        std::string text;
        while (text.size() < 64 * 1024) text += "[1, \"x\", [true], null, -2.5e3]\n";
        return text;
      }(),
      std::string(64 * 1024, '['),
      "\"" + std::string(64 * 1024, 's'),
  };
  // Each piece is a run of garbage: unpaired quotes, lines of values, open brackets, or a string
  // with no end.
  for (const std::string& piece : pieces) {
    SCOPED_TRACE(piece.substr(0, 16));
    std::size_t outcomes = 0;
    ReportStreamReader reader([&](Expected<Iperf3Report>) { ++outcomes; });
    // Sixteen feeds of 64 KiB, 1 MiB in all, let the buffers reach their working size before the
    // measurement starts.
    for (int i = 0; i < 16; ++i) reader.feed(piece);
    const auto in_use = [] { return static_cast<long long>(mallinfo2().uordblks); };
    const long long before = in_use();
    for (int i = 0; i < 128; ++i) reader.feed(piece);  // 8 MiB more
    // After 8 MiB more, the heap may grow by less than 64 KiB, so the reader must drop or bound
    // what it has scanned rather than keep it.
    EXPECT_LT(in_use() - before, 64 * 1024);
    reader.finish();
    // Each piece yields at most one failure, however many values it repeats, because a run of
    // non-reports counts once.
    EXPECT_LE(outcomes, 1u);
  }
}

}  // namespace
}  // namespace orvo::iperf
