// Tests of the agents' protocol: the exact lines of every command and message, read back, framed
// within the relay's bound, and joined again from the relay's labelled output however it comes.
#include "mesh/agent_protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Each case names only the fields it sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::mesh::agent {
namespace {

// What a LabelledReader handed on: each message (or its task's failure) and each own line.
struct Transcript {
  // One hand-off from the reader: the task number taken from the label, with either the joined
  // message or the failure that ended that task's stream.
  struct Received {
    std::size_t task;
    Expected<Message> message;
  };
  // In the order the reader handed them on, which is the order in which each task's last frame
  // arrived.
  std::vector<Received> messages;
  // Unlabelled lines arrive without their trailing newline, as the expected values further down
  // show.
  std::vector<std::string> own_lines;

  // The returned reader's callbacks hold `this`, so the Transcript has to stay in place, neither
  // moved nor destroyed, for as long as the reader is fed.
  LabelledReader reader() {
    return LabelledReader(
        [this](std::size_t task, Expected<Message> message) {
          messages.push_back({task, std::move(message)});
        },
        [this](std::string_view line) { own_lines.emplace_back(line); });
  }
};

// The frames of `frames` as srun -l relays them for task `label` (its padded number, ": " after).
std::string labelled(std::string_view label, std::string_view frames) {
  // Each frame keeps its own newline and gets the label and ": " in front, so labelled(" 7",
  // "={\"ready\":7}\n") gives " 7: ={\"ready\":7}\n".
  std::string out;
  while (!frames.empty()) {
    const std::size_t end = frames.find('\n');
    out.append(label).append(": ").append(frames.substr(0, end + 1));
    frames.remove_prefix(end + 1);
  }
  return out;
}

// When framing fails, this records the failure and returns an empty string, so the calling test
// goes on and then fails on what it reads back.
std::string framed(const Message& message) {
  Expected<std::string> frames = frame_message(message);
  EXPECT_TRUE(frames.has_value()) << frames.error().message();
  return frames.value_or("");
}

// Each line keeps its '\n', so the size checks further down count the newline against the frame
// bound.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end + 1));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// The whole-valued rates are written as plain integers, 1.0 / 3.0 as 0.3333333333333333, and
// 0.5859375 exactly, as the expected frame of the client case shows.
const iperf::NetworkResult kResult{.min_bps = 9e8,
                                   .max_bps = 1.1e9,
                                   .avg_bps = 1e9,
                                   .stdev_bps = 1e6,
                                   .min_ms = 0.05,
                                   .max_ms = 0.25,
                                   .avg_ms = 1.0 / 3.0,
                                   .jitter_ms = 0.5859375};

// A command is written as one JSON line ending in '\n' and read back without that newline. The
// cases cover a null peer, an escaped quote in an address, the largest 64-bit round and an empty
// pairs list.
TEST(AgentCommand, WritesOneLineAndReadsItBack) {
  struct Case {
    Command command;
    std::string_view line;
  };
  const Case cases[] = {
      {PeersCommand{
           {ServerAddress{"198.18.0.1", 5201}, std::nullopt, ServerAddress{"fd00::\"2\"", 65535}}},
       R"({"peers":[["198.18.0.1",5201],null,["fd00::\"2\"",65535]]})"
       "\n"},
      {PeersCommand{}, "{\"peers\":[]}\n"},
      {ServeCommand{.round = 18446744073709551615U}, "{\"serve\":18446744073709551615}\n"},
      {RunCommand{.round = 3, .duration = 10, .shift = 2},
       "{\"run\":3,\"duration\":10,\"shift\":2}\n"},
      {RunCommand{.round = 4, .duration = 1, .pairs = {{0, 1}, {12, 3}}},
       "{\"run\":4,\"duration\":1,\"pairs\":[[0,1],[12,3]]}\n"},
      {RunCommand{.round = 5, .duration = 0}, "{\"run\":5,\"duration\":0,\"pairs\":[]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string line = command_line(c.command);
    EXPECT_EQ(line, c.line);
    // The trailing newline is dropped, because parse_command reads the line's text only.
    const Expected<Command> read = parse_command(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, c.command);
  }
}

// A message short enough for one frame is written as '=' followed by its JSON. The test then
// labels the frames as task 7 and checks that the reader hands the same message back.
TEST(AgentMessage, FramesOneLineAndReadsItBackThroughTheRelay) {
  struct Case {
    Message message;
    std::string_view frames;  // empty: not shown here (longer than the example)
  };
  const Case cases[] = {
      {HelloMessage{.node = "node1", .port = 5201}, "={\"hello\":\"node1\",\"port\":5201}\n"},
      {HelloMessage{.node = "node2", .down = "iperf3 not found\n<on PATH>"},
       "={\"hello\":\"node2\",\"down\":\"iperf3 not found\\n\\u003con PATH\\u003e\"}\n"},
      {HelloMessage{.node = "node3", .port = 5201, .address = "fe80::1%ib0"},
       "={\"hello\":\"node3\",\"port\":5201,\"address\":\"fe80::1%ib0\"}\n"},
      {ReadyMessage{.round = 7}, "={\"ready\":7}\n"},
      {ReadyMessage{.round = 8, .down = "announced no port within 15 s"},
       "={\"ready\":8,\"down\":\"announced no port within 15 s\"}\n"},
      {ClientMessage{{.round = 2, .result = kResult}},
       "={\"client\":2,\"result\":{\"min_bps\":900000000,\"max_bps\":1100000000,"
       "\"avg_bps\":1000000000,\"stdev_bps\":1000000,\"min_ms\":0.05,\"max_ms\":0.25,"
       "\"avg_ms\":0.3333333333333333,\"jitter_ms\":0.5859375}}\n"},
      {ClientMessage{{.round = 2, .error = "the client wrote no result"}},
       "={\"client\":2,\"error\":\"the client wrote no result\"}\n"},
      {ClientMessage{
           {.round = 3, .result = iperf::NetworkResult{.avg_bps = 5, .error_text = "late"}}},
       ""},
      {ServerMessage{{.round = 2, .result = kResult}}, ""},
      {ServerMessage{{.round = 9, .error = "the server ended before its result"}},
       "={\"server\":9,\"error\":\"the server ended before its result\"}\n"},
      {ServerMessage{{.round = 1, .result = kResult, .error = "both"}}, ""},
  };
  for (const Case& c : cases) {
    const std::string frames = framed(c.message);
    SCOPED_TRACE(frames);
    if (!c.frames.empty()) {
      EXPECT_EQ(frames, c.frames);
    }
    Transcript transcript;
    LabelledReader reader = transcript.reader();
    // The label " 7" is padded as srun -l pads it, and it is read as task 7.
    reader.feed(labelled(" 7", frames));
    ASSERT_EQ(transcript.messages.size(), 1U);
    EXPECT_EQ(transcript.messages[0].task, 7U);
    ASSERT_TRUE(transcript.messages[0].message.has_value())
        << transcript.messages[0].message.error().message();
    EXPECT_EQ(*transcript.messages[0].message, c.message);
    EXPECT_TRUE(transcript.own_lines.empty());
  }
}

// A cause of 32 KiB (line breaks and non-ASCII text in it) goes out in frames the relay never cuts,
// and comes back whole.
TEST(AgentMessage, FramesNeverExceedTheBound) {
  // Each repeated piece holds a two-byte é, a newline, a tab and quotes, so its escaped form is
  // longer than its raw bytes.
  std::string cause;
  while (cause.size() < (std::size_t{32} << 10)) cause += "iperf3: error \xc3\xa9\n\t\"x\" ";
  const ClientMessage message{{.round = 4, .error = cause}};
  const std::string frames = framed(message);
  const std::vector<std::string_view> lines = lines_of(frames);
  // Every frame fits the bound, ends with its only newline, and starts with '+' except the last,
  // which starts with '='.
  ASSERT_GT(lines.size(), 30U);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_LE(lines[i].size(), kMaxFrameBytes);
    ASSERT_EQ(lines[i].back(), '\n');
    ASSERT_EQ(lines[i].find('\n'), lines[i].size() - 1);
    ASSERT_EQ(lines[i].front(), i + 1 == lines.size() ? '=' : '+');
  }
  // The first frame fills the bound exactly, so a long message is packed into full frames.
  EXPECT_EQ(lines.front().size(), kMaxFrameBytes);

  Transcript transcript;
  LabelledReader reader = transcript.reader();
  reader.feed(labelled("0", frames));
  ASSERT_EQ(transcript.messages.size(), 1U);
  ASSERT_TRUE(transcript.messages[0].message.has_value());
  EXPECT_EQ(*transcript.messages[0].message, Message(message));
}

// A message the run would refuse as too long goes out with its texts cut, each at a character's
// start, rather than losing the task's stream.
TEST(AgentMessage, CutsTheTextsOfAMessageBeyondTheBound) {
  // The leading "a" puts each é at an odd offset. A cut after `kept` bytes would end on an é's
  // first byte (bytes 4095 to 4096), so the cut is expected to fall back to kept - 1.
  std::string accents = "a";
  while (accents.size() < (std::size_t{3} << 20)) accents += "\xc3\xa9";
  // Texts that are cut keep this many bytes at most, then "..." is added, as the expected messages
  // show.
  const std::size_t kept = 4 * 1024;
  struct Case {
    std::string_view name;
    Message message;
    Message read;
  };
  // The first case is 5 MiB of \x01, each byte escaped to six bytes. The second cuts both the
  // result's error text and the end's error. The third has a text longer than `kept`, but its
  // message fits, so the text is kept whole.
  const Case cases[] = {
      {"control bytes, six times as long escaped",
       ReadyMessage{.round = 1, .down = std::string(5 << 20, '\x01')},
       ReadyMessage{.round = 1, .down = std::string(kept, '\x01') + "..."}},
      {"both texts of a test's end, cut before a character's second byte",
       ServerMessage{{.round = 2,
                      .result = iperf::NetworkResult{.avg_bps = 1, .error_text = accents},
                      .error = accents + "!"}},
       ServerMessage{
           {.round = 2,
            .result = iperf::NetworkResult{.avg_bps = 1,
                                           .error_text = accents.substr(0, kept - 1) + "..."},
            .error = accents.substr(0, kept - 1) + "..."}}},
      {"a text beyond the cut in a message within the bound, kept whole",
       HelloMessage{.node = "n", .down = std::string(kept * 2, 'd')},
       HelloMessage{.node = "n", .down = std::string(kept * 2, 'd')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string frames = framed(c.message);
    // Even the 5 MiB message goes out in frames within the bound.
    for (std::string_view line : lines_of(frames)) ASSERT_LE(line.size(), kMaxFrameBytes);
    Transcript transcript;
    LabelledReader reader = transcript.reader();
    reader.feed(labelled("5", frames));
    ASSERT_EQ(transcript.messages.size(), 1U);
    ASSERT_TRUE(transcript.messages[0].message.has_value())
        << transcript.messages[0].message.error().message();
    // Compared with == inside EXPECT_TRUE, so a failure does not print these multi-megabyte
    // messages.
    EXPECT_TRUE(*transcript.messages[0].message == c.read);
  }
}

// Any infinite or NaN figure makes framing fail with an error that names the value. The third case
// shows this holds even when the message also carries an error text.
TEST(AgentMessage, ANonFiniteFigureCannotBeFramed) {
  const double inf = std::numeric_limits<double>::infinity();
  const Message messages[] = {
      ClientMessage{{.round = 1, .result = iperf::NetworkResult{.avg_bps = inf}}},
      ServerMessage{{.round = 1, .result = iperf::NetworkResult{.jitter_ms = -inf}}},
      ServerMessage{
          {.round = 1, .result = iperf::NetworkResult{.min_ms = std::nan("")}, .error = "x"}},
  };
  // These are in the same order as `messages`.
  const std::string_view errors[] = {"json: unsupported value: +Inf",
                                     "json: unsupported value: -Inf",
                                     "json: unsupported value: NaN"};
  for (std::size_t i = 0; i < std::size(messages); ++i) {
    SCOPED_TRACE(i);
    const Expected<std::string> frames = frame_message(messages[i]);
    ASSERT_FALSE(frames.has_value());
    EXPECT_EQ(frames.error().message(), errors[i]);
  }
}

// Two tasks' frames interleaved line by line, with srun's own lines between them, read whole and
// byte by byte: each task's message joined from its own frames only.
TEST(LabelledReader, JoinsEachTasksFramesWhenTheyInterleave) {
  // Texts of 2500 and 3100 bytes need three and four frames, as checked below, so the two tasks'
  // frames can interleave line by line.
  const HelloMessage first{.node = "node3", .down = std::string(2500, 'a')};
  const ServerMessage second{{.round = 6, .error = std::string(3100, 'b')}};
  const std::string first_frames = framed(first);
  const std::string second_frames = framed(second);
  const std::vector<std::string_view> a = lines_of(first_frames);
  const std::vector<std::string_view> b = lines_of(second_frames);
  ASSERT_EQ(a.size(), 3U);
  ASSERT_EQ(b.size(), 4U);
  // srun's own line comes first. Then, for each index, a frame of task 3 (if it has one) is
  // followed by a frame of task 12, with a second srun line after index 1.
  std::string output = "srun: job step 12.0 started\n";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i < a.size()) output += labelled(" 3", a[i]);
    output += labelled("12", b[i]);
    if (i == 1) output += "srun: error: node9: task 9: Exited with exit code 1\n";
  }

  // The output is fed whole, byte by byte, and in 7-byte pieces, so that pieces break labels and
  // frames in varied places.
  const std::size_t steps[] = {output.size(), 1, 7};
  for (std::size_t step : steps) {
    SCOPED_TRACE(step);
    Transcript transcript;
    LabelledReader reader = transcript.reader();
    for (std::size_t at = 0; at < output.size(); at += step) {
      reader.feed(std::string_view(output).substr(at, step));
    }
    // Task 3's message comes first, since its last frame (a[2]) precedes task 12's last frame
    // (b[3]).
    ASSERT_EQ(transcript.messages.size(), 2U);
    EXPECT_EQ(transcript.messages[0].task, 3U);
    ASSERT_TRUE(transcript.messages[0].message.has_value());
    EXPECT_EQ(*transcript.messages[0].message, Message(first));
    EXPECT_EQ(transcript.messages[1].task, 12U);
    ASSERT_TRUE(transcript.messages[1].message.has_value());
    EXPECT_EQ(*transcript.messages[1].message, Message(second));
    EXPECT_EQ(transcript.own_lines,
              (std::vector<std::string>{"srun: job step 12.0 started",
                                        "srun: error: node9: task 9: Exited with exit code 1"}));
  }
}

// Task 1's `bad` lines, fed `step` bytes at a time (0: whole), then a good message of each task:
// task 1 fails once with `error` (its start), task 2's messages both arrive.
void check_fault_fails_only_its_task(const std::string& bad, std::size_t step,
                                     std::string_view error) {
  const std::string good = framed(ReadyMessage{.round = 2});
  Transcript transcript;
  LabelledReader reader = transcript.reader();
  // A step of 0 feeds the bad lines in one piece.
  if (step == 0) step = bad.size();
  for (std::size_t at = 0; at < bad.size(); at += step) {
    reader.feed(std::string_view(bad).substr(at, step));
  }
  reader.feed(labelled("2", good));
  // Task 1's good message comes after its fault and is expected to be ignored.
  reader.feed(labelled("1", good));
  reader.feed(labelled("2", good));
  // Three messages: task 1's one failure, then task 2's two ready messages.
  ASSERT_EQ(transcript.messages.size(), 3U);
  EXPECT_EQ(transcript.messages[0].task, 1U);
  ASSERT_FALSE(transcript.messages[0].message.has_value());
  // Only the start of the error is compared, because some texts go on with detail from the JSON
  // parser.
  EXPECT_EQ(transcript.messages[0].message.error().message().substr(0, error.size()), error);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(transcript.messages[i].task, 2U);
    ASSERT_TRUE(transcript.messages[i].message.has_value());
    EXPECT_EQ(*transcript.messages[i].message, Message(ReadyMessage{.round = 2}));
  }
}

// A task whose stream goes wrong fails once; its later lines are ignored, and the other task's
// messages still arrive.
TEST(LabelledReader, AFaultFailsOnlyItsTask) {
  std::string too_long;
  // Each continuation frame carries 900 bytes, and frames are added until more than
  // kMaxMessageBytes have been sent. With the 65536 named in the expected error, that is 73 frames
  // and 65700 bytes.
  for (std::size_t sent = 0; sent <= kMaxMessageBytes; sent += 900) {
    too_long += "+" + std::string(900, 'x') + "\n";
  }
  struct Case {
    std::string_view name;
    std::string frames;  // task 1's, before its good message
    std::string_view error;
  };
  // The bad marker's frame is quoted only in part, followed by "...". The two frames of the fourth
  // case join into text that is not JSON. The last case is one line, longer than the bound, within
  // a single frame.
  const Case cases[] = {
      {"a frame without a marker", "{\"ready\":2}\n",
       "a frame that begins with neither '+' nor '=': \"{\\\"ready\\\":2}\""},
      {"an empty line", "\n", "a frame that begins with neither '+' nor '=': \"\""},
      {"a long frame quoted in part", "-" + std::string(100, 'y') + "\n",
       "a frame that begins with neither '+' nor '=': "
       "\"-yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\"..."},
      {"a message that is no JSON", "+{\"ready\"\n=;2}\n", "not a message: not JSON: "},
      {"a message of no known kind", "={\"hi\":1}\n",
       "not a message: none of \"hello\", \"ready\", \"client\", \"server\""},
      {"a message beyond the bound", too_long, "a message longer than 65536 bytes"},
      {"a line beyond the bound", "+" + std::string(kMaxMessageBytes + 10, 'z') + "\n",
       "a line longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    // 997 bytes at a time splits the lines at places that fall neither on frames nor on labels.
    for (std::size_t step : {std::size_t{0}, std::size_t{997}}) {  // 0: in one piece
      SCOPED_TRACE(std::string(c.name) + ", fed " + std::to_string(step) + " bytes at a time");
      check_fault_fails_only_its_task(labelled("1", c.frames), step, c.error);
    }
  }
}

// srun's own line, however long, is handed on (its first kMaxMessageBytes) and the lines after it
// are read as before.
TEST(LabelledReader, HandsOnALongOwnLineCut) {
  Transcript transcript;
  LabelledReader reader = transcript.reader();
  // The own line is longer than kMaxMessageBytes by the "srun: " prefix and its newline, and it is
  // fed in 65536-byte pieces.
  const std::string own = "srun: " + std::string(kMaxMessageBytes, 'w') + "\n";
  for (std::size_t at = 0; at < own.size(); at += 65536) {
    reader.feed(std::string_view(own).substr(at, 65536));
  }
  reader.feed(labelled("0", framed(ReadyMessage{.round = 1})));
  ASSERT_EQ(transcript.own_lines.size(), 1U);
  // Only its first kMaxMessageBytes bytes are handed on.
  EXPECT_EQ(transcript.own_lines[0], std::string_view(own).substr(0, kMaxMessageBytes));
  ASSERT_EQ(transcript.messages.size(), 1U);
  // The labelled frame after the over-long own line is still read as a message.
  EXPECT_TRUE(transcript.messages[0].message.has_value());
}

// A label is optional leading spaces, decimal digits and ':'. After the colon, one space starts
// the text, and any further spaces belong to the text ("4:  two" gives " two"). Nothing at all may
// follow the colon either ("5:"), but text straight after it ("12:x") is rejected. So are a sign,
// a space among the digits, and a number too large for size_t.
TEST(SplitLabel, TakesTheTaskAndItsText) {
  struct Case {
    std::string_view line;
    std::optional<std::pair<std::size_t, std::string_view>> split;
  };
  const Case cases[] = {
      {"0: ={\"ready\":1}", std::pair{0, "={\"ready\":1}"}},
      {"  3: +abc", std::pair{3, "+abc"}},
      {"123: x", std::pair{123, "x"}},
      {"5: ", std::pair{5, ""}},
      {"5:", std::pair{5, ""}},
      {"4:  two", std::pair{4, " two"}},
      {"srun: error: node1: task 0: Exited with exit code 1", std::nullopt},
      {"12:x", std::nullopt},
      {": x", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"12", std::nullopt},
      {"-1: x", std::nullopt},
      {"1 2: x", std::nullopt},
      {"99999999999999999999999: x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_label(c.line), c.split);
  }
}

// With a shift, task t's server is (t + shift) mod tasks: shift 5 over 3 tasks sends 0 to 2, 1 to
// 0 and 2 to 1. A shift that is a whole multiple of the task count would make each task its own
// server, so it gives none. With pairs, the first pair naming the client wins, so task 2 gets 0,
// not 1. Pairs whose server is the client itself (1,1) or lies beyond the tasks (3,4) give none.
TEST(RunCommand, ServerOfEachTask) {
  struct Case {
    std::string_view name;
    RunCommand run;
    std::size_t tasks;
    // The last entry is for task == tasks, which never has a server.
    std::vector<std::optional<std::size_t>> servers;  // by task, one beyond the tasks too
  };
  const Case cases[] = {
      {"shift one", {.shift = 1}, 3, {1, 2, 0, std::nullopt}},
      {"shift beyond the tasks", {.shift = 5}, 3, {2, 0, 1, std::nullopt}},
      {"shift of a whole turn",
       {.shift = 4},
       4,
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"pairs",
       {.pairs = {{2, 0}, {0, 3}, {1, 1}, {3, 4}, {2, 1}}},
       4,
       {3, std::nullopt, 0, std::nullopt, std::nullopt}},
      {"no pairs", {}, 2, {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t task = 0; task < c.servers.size(); ++task) {
      SCOPED_TRACE(task);
      EXPECT_EQ(c.run.server_of(task, c.tasks), c.servers[task]);
    }
  }
}

// Each parse failure starts with "not a command: " or "not a message: ", followed by what is
// wrong.
TEST(AgentProtocol, ParseErrorsNameWhatIsWrong) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case commands[] = {
      {"[1]", "not a command: not a JSON object"},
      {"{\"serve\":1} x", "not a command: not JSON: "},
      {"{}", "not a command: none of \"peers\", \"serve\", \"run\""},
      {"{\"serve\":1,\"run\":2}", "not a command: both \"serve\" and \"run\""},
      {"{\"serve\":-1}",
       "not a command: \"serve\" is not a whole number from 0 to 18446744073709551615"},
      {"{\"serve\":1.5}",
       "not a command: \"serve\" is not a whole number from 0 to 18446744073709551615"},
      {"{\"run\":1}", "not a command: no \"duration\""},
      {"{\"run\":1,\"duration\":5}", "not a command: none of \"shift\", \"pairs\""},
      {"{\"run\":1,\"duration\":5,\"shift\":1,\"pairs\":[]}",
       "not a command: both \"shift\" and \"pairs\""},
      {"{\"run\":1,\"duration\":5,\"pairs\":[[0,1],[1]]}",
       "not a command: \"pairs\"[1] is not [client, server]"},
      {"{\"run\":1,\"duration\":5,\"pairs\":[[0,\"1\"]]}",
       "not a command: \"pairs\"[0]'s server is not a whole number from 0 to 18446744073709551615"},
      {"{\"peers\":{}}", "not a command: \"peers\" is not an array"},
      {"{\"peers\":[null,5]}", "not a command: \"peers\"[1] is neither null nor [address, port]"},
      {"{\"peers\":[[\"a\",0]]}",
       "not a command: \"peers\"[0]'s port is not a port from 1 to 65535"},
  };
  for (const Case& c : commands) {
    SCOPED_TRACE(c.text);
    const Expected<Command> command = parse_command(c.text);
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error().message().substr(0, c.error.size()), c.error);
    // An expected text ending in ": " is followed by the JSON parser's own detail, so only that
    // prefix is compared. Any other text is compared whole.
    if (!c.error.ends_with(": ")) {
      EXPECT_EQ(command.error().message(), c.error);
    }
  }
  // Messages are read without their '=' or '+' markers, as the text joined from the frames.
  const Case messages[] = {
      {"{\"hello\":\"n\"", "not a message: not JSON: "},
      {"{\"hello\":\"n\"}", "not a message: \"hello\" with neither \"port\" nor \"down\""},
      {"{\"hello\":3,\"port\":1}", "not a message: \"hello\" is not a string"},
      {"{\"hello\":\"n\",\"port\":70000}", "not a message: \"port\" is not a port from 1 to 65535"},
      {"{\"ready\":1,\"down\":5}", "not a message: \"down\" is not a string"},
      {"{\"client\":1}", "not a message: \"client\" with neither \"result\" nor \"error\""},
      {"{\"client\":1,\"result\":{\"min_bps\":1}}",
       "not a message: \"result\": not a result: no number \"max_bps\""},
      {"{\"client\":1,\"server\":1,\"error\":\"x\"}",
       "not a message: both \"client\" and \"server\""},
      {"{\"server\":\"1\",\"error\":\"x\"}",
       "not a message: \"server\" is not a whole number from 0 to 18446744073709551615"},
  };
  for (const Case& c : messages) {
    SCOPED_TRACE(c.text);
    const Expected<Message> message = parse_message(c.text);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().message().substr(0, c.error.size()), c.error);
    if (!c.error.ends_with(": ")) {
      EXPECT_EQ(message.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace orvo::mesh::agent
