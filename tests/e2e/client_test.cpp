// orvo-benchmark network client, run as a user runs it: against a real iperf3 server on loopback,
// and against a fake iperf3 for the endings a real one cannot be made to produce.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/iperf3_server.hpp"
#include "e2e/kernels.hpp"
#include "support/process.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;

// Directory holding the fake iperf3. with_fake puts it on PATH, and the PATH lookup test copies
// its iperf3 from here.
const std::string kFakeDir = source_path("tests/fixtures/fake-iperf3");

// The fake iperf3 first on PATH, steered by FAKE_IPERF3_* variables.
ProcessOptions with_fake(std::vector<std::string> fake_env) {
  ProcessOptions options;
  options.env = std::move(fake_env);
  // PATH is added after the FAKE_IPERF3_* entries, with the fake directory ahead of /usr/bin and
  // /bin, so a lookup of iperf3 finds the fake before any installed one.
  options.env.push_back("PATH=" + kFakeDir + ":/usr/bin:/bin");
  return options;
}

// Expected standard output, standard error and exit status, in that order in every brace list
// below.
struct WantedOutcome {
  std::string out;
  std::string err;
  int status;
};

// All three are EXPECTs, so one run reports every field that differs.
void expect_outcome(const Outcome& got, const WantedOutcome& want) {
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
  EXPECT_EQ(got.status, want.status);
}

// Client arguments shared by the fake-iperf3 cases; the expected headers name their host and port
// as node2:600.
const std::vector<std::string> kClient = {"network", "client", "--host", "node2", "-p", "600"};

// The client's cases that hold on how it controls iperf3, run on every kernel.
using ClientAnyKernel = OnEveryKernel<::testing::Test>;

// One instance of the ClientAnyKernel tests for each entry of kernels(), named by kernel_name.
INSTANTIATE_TEST_SUITE_P(, ClientAnyKernel, ::testing::ValuesIn(kernels()), kernel_name);

// Needs a real server. The header goes to standard error and the statistics to standard output.
// The statistics are matched by pattern because the figures vary from run to run; each figure has
// two decimals and a unit of Mbps or Gbps.
TEST_P(ClientAnyKernel, PrintsTheStatisticsOfARealTestAsText) {
  Iperf3Server server;
  const Outcome got = run_process(tool({"network", "client", "-H", "127.0.0.1", "--port",
                                        std::to_string(server.port()), "--duration", "1"}));
  EXPECT_EQ(got.err,
            "Network benchmark results for 127.0.0.1:" + std::to_string(server.port()) + "\n");
  // The receiving client sees no round-trip times, so there is no latency block.
  EXPECT_TRUE(
      std::regex_match(got.out, std::regex("Bandwidth:\n"
                                           "   Min/Avg/Max: [0-9]+\\.[0-9]{2}/[0-9]+\\.[0-9]{2}/"
                                           "[0-9]+\\.[0-9]{2} [MG]bps\n"
                                           "   Stdev: [0-9]+\\.[0-9]{2} [MG]bps\n")))
      << got.out;
  EXPECT_EQ(got.status, 0);
}

// Uses the IPv6 loopback and the short flags. The pattern allows exponent forms in the bandwidth
// figures. The four latency fields are 0 because the receiving client sees no round-trip times,
// and with --json nothing is written to standard error.
TEST(ClientEndToEnd, PrintsARealTestAsOneJsonObject) {
  Iperf3Server server;
  const Outcome got = run_tool(
      {"network", "client", "-H", "::1", "-p", std::to_string(server.port()), "-d", "1", "--json"});
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(std::regex_match(got.out, std::regex("\\{\n"
                                                   "  \"min_bps\": [0-9.e+]+,\n"
                                                   "  \"max_bps\": [0-9.e+]+,\n"
                                                   "  \"avg_bps\": [0-9.e+]+,\n"
                                                   "  \"stdev_bps\": [0-9.e+]+,\n"
                                                   "  \"min_ms\": 0,\n"
                                                   "  \"max_ms\": 0,\n"
                                                   "  \"avg_ms\": 0,\n"
                                                   "  \"jitter_ms\": 0\n"
                                                   "\\}\n")))
      << got.out;
  EXPECT_EQ(got.status, 0);
}

TEST(ClientEndToEnd, AReportedFailureIsPrintedAndEndsWithStatusOne) {
  // Nothing listens on this port: iperf3 3.12 reports that in its JSON and exits with 0.
  const std::string port = std::to_string(free_port());
  // free_port gives a port with no listener. The run ends with status 1 even though iperf3 exits
  // 0, because the error in its report decides the status. The error line goes to standard output
  // and the header to standard error.
  const Outcome got = run_tool({"network", "client", "-H", "127.0.0.1", "-p", port, "-d", "1"});
  expect_outcome(got, {"Error: iperf3 error: unable to connect to server: Connection refused\n",
                       "Network benchmark results for 127.0.0.1:" + port + "\n", 1});
}

// The fake records each argument it got on its own line in the args file, and its standard input
// in the stdin file. The host, with its scope and a space, reaches iperf3 as one unchanged
// argument. "0x258" is passed as 600, -d 0 becomes -t 0, and -i 0.75, -J and -R are passed in this
// order.
TEST(ClientEndToEnd, RunsIperf3WithTheClientCommandLine) {
  TempDir dir;
  const Outcome got = run_tool(
      {"network", "client", "-H", "fe80::1%eth0 x", "-p", "0x258", "-d", "0", "-j"},
      with_fake({"FAKE_IPERF3_ARGS=" + dir.file("args"), "FAKE_IPERF3_STDIN=" + dir.file("stdin"),
                 "FAKE_IPERF3_OUTPUT=" + fixture("iperf3/client-reverse.json")}));
  EXPECT_EQ(slurp(dir.file("args")), "-c\nfe80::1%eth0 x\n-p\n600\n-i\n0.75\n-J\n-R\n-t\n0\n");
  // iperf3's standard input is recorded as /dev/null.
  EXPECT_EQ(slurp(dir.file("stdin")), "/dev/null\n");
  EXPECT_EQ(got.status, 0) << got.err;
}

TEST(ClientEndToEnd, PrintsStatisticsExactly) {
  const std::string client_report = fixture("iperf3/client-reverse.json");
  const std::string server_report = fixture("reports/with-rtt.json");
  struct Case {
    std::string report;
    bool json;
    std::string out;
  };
  const Case cases[] = {
      {client_report, false,
       "Bandwidth:\n   Min/Avg/Max: 17.93/19.72/21.32 Gbps\n   Stdev: 1.71 Gbps\n"},
      {server_report, false,
       "Bandwidth:\n   Min/Avg/Max: 19.00/19.95/20.89 Gbps\n   Stdev: 1.34 Gbps\n"
       "Latency (approx.):\n   Min/Avg/Max: 66.00/72.50/79.00 ms\n   Jitter: 0.81 ms\n"},
      {client_report, true,
       "{\n  \"min_bps\": 17925549043.76174,\n  \"max_bps\": 21318765084.45553,\n"
       "  \"avg_bps\": 19723405133.984867,\n  \"stdev_bps\": 1705647176.1962936,\n"
       "  \"min_ms\": 0,\n  \"max_ms\": 0,\n  \"avg_ms\": 0,\n  \"jitter_ms\": 0\n}\n"},
      {server_report, true,
       "{\n  \"min_bps\": 19002480699.526085,\n  \"max_bps\": 20890617600.90544,\n"
       "  \"avg_bps\": 19946549150.215763,\n  \"stdev_bps\": 1335114406.7738984,\n"
       "  \"min_ms\": 66,\n  \"max_ms\": 79,\n  \"avg_ms\": 72.5,\n  \"jitter_ms\": 0.8125\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    std::vector<std::string> args = kClient;
    if (c.json) args.push_back("--json");
    const Outcome got = run_tool(args, with_fake({"FAKE_IPERF3_OUTPUT=" + c.report}));
    // The header is written to standard error only in the text form.
    expect_outcome(got, {c.out, c.json ? "" : "Network benchmark results for node2:600\n", 0});
  }
}

// How the run ended comes first. A non-zero exit or a signal is a run failure even after a whole
// report, and an error found in the report is added in parentheses. Otherwise, a report that is
// empty, blank, cut, not JSON, doubled or of the wrong type is a parse failure.
TEST(ClientEndToEnd, ReportsEveryWayTheRunCanFail) {
  TempDir dir;
  const std::string report = fixture("iperf3/client-reverse.json");
  const std::string refused = fixture("iperf3/client-connection-refused.json");
  const std::string whole = slurp(report);
  // Half of the real report, so the JSON ends early.
  dir.write("cut", whole.substr(0, whole.size() / 2));
  dir.write("text", "iperf3: error - some text\n");
  // Two whole reports back to back, refused at the second top-level value.
  dir.write("two", whole + whole);
  // rtt holds a string where a number is read.
  dir.write("type", R"({"intervals":[{"streams":[{"rtt":"slow"}]}]})");
  dir.write("blank", "\n\n");
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string err;
  };
  const std::string run = "Error running client: failed to run iperf3 client: ";
  const std::string parse = "Error running client: failed to parse iperf3 output: ";
  const Case cases[] = {
      {"non-zero exit after a whole report",
       {"FAKE_IPERF3_OUTPUT=" + report, "FAKE_IPERF3_EXIT=3"},
       run + "exit status 3\n"},
      {"exit 1 with an error report, as iperf3 3.14 does",
       {"FAKE_IPERF3_OUTPUT=" + refused, "FAKE_IPERF3_EXIT=1"},
       run + "exit status 1 (iperf3 error: unable to connect to server: Connection refused)\n"},
      {"killed in the middle of a report",
       {"FAKE_IPERF3_OUTPUT=" + dir.file("cut"), "FAKE_IPERF3_SIGNAL=KILL"},
       run + "signal: killed\n"},
      {"terminated", {"FAKE_IPERF3_SIGNAL=TERM"}, run + "signal: terminated\n"},
      {"no output", {}, parse + "unexpected end of JSON input\n"},
      {"only blank lines",
       {"FAKE_IPERF3_OUTPUT=" + dir.file("blank")},
       parse + "unexpected end of JSON input\n"},
      {"cut short",
       {"FAKE_IPERF3_OUTPUT=" + dir.file("cut")},
       parse + "unexpected end of JSON input\n"},
      {"not JSON",
       {"FAKE_IPERF3_OUTPUT=" + dir.file("text")},
       parse + "invalid character 'i' looking for beginning of value\n"},
      {"two reports",
       {"FAKE_IPERF3_OUTPUT=" + dir.file("two")},
       parse + "invalid character '{' after top-level value\n"},
      {"wrong type",
       {"FAKE_IPERF3_OUTPUT=" + dir.file("type")},
       parse + "cannot read string into field intervals.streams.rtt of type double\n"},
  };
  // Every case here leaves standard output empty, writes no header and exits 1, unlike an error
  // reported inside a report that parses.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(run_tool(kClient, with_fake(c.env)), {"", c.err, 1});
  }
}

// iperf3's own standard error is passed on ahead of the header. The busy-server error in the
// report still ends the run with status 1.
TEST(ClientEndToEnd, PassesIperf3sStandardErrorThrough) {
  const Outcome got = run_tool(
      kClient, with_fake({"FAKE_IPERF3_STDERR=iperf3: warning: something\n",
                          "FAKE_IPERF3_OUTPUT=" + fixture("iperf3/client-server-busy.json")}));
  expect_outcome(got, {"Error: iperf3 error: the server is busy running a test. try again later\n",
                       "iperf3: warning: something\nNetwork benchmark results for node2:600\n", 1});
}

// In the JSON form, a reported error gives the eight figures as 0 plus an error field, with status
// 1 and nothing on standard error.
TEST(ClientEndToEnd, JsonFormCarriesTheReportedError) {
  const Outcome got = run_tool(
      {"network", "client", "-H", "h", "-p", "1", "-j"},
      with_fake({"FAKE_IPERF3_OUTPUT=" + fixture("iperf3/client-connection-refused.json")}));
  expect_outcome(got, {"{\n  \"min_bps\": 0,\n  \"max_bps\": 0,\n  \"avg_bps\": 0,\n"
                       "  \"stdev_bps\": 0,\n  \"min_ms\": 0,\n  \"max_ms\": 0,\n"
                       "  \"avg_ms\": 0,\n  \"jitter_ms\": 0,\n"
                       "  \"error\": \"iperf3 error: unable to connect to server: Connection "
                       "refused\"\n}\n",
                       "", 1});
}

// iperf3's error text with a screen clear, a line break that would forge a second line, DEL and
// a C1 CSI; and the same text as every text line shows it.
const std::string kHostileError = R"(\u001b[2Jgone\nError: forged\u007f\u009b1m \u00e9\t!)";
const std::string kHostileErrorShown = R"(\x1b[2Jgone\nError: forged\x7f\u009b1m )"
                                       "\u00e9\t!";

// The error text is escaped the same way on the standard-output error line and inside both failure
// lines, including after a kill, where the report's error is still added. The JSON form writes
// ESC, the line break and the tab as JSON escapes, and leaves DEL, U+009B and é raw. The host
// typed on the command line is escaped in the header, with its invalid byte shown as \xff.
TEST(ClientEndToEnd, WritesNoControlByteFromOutsideIntoATextLine) {
  TempDir dir;
  // write returns the file's path, which is given to the fake as its output.
  const std::string report = dir.write("hostile.json", R"({"error":")" + kHostileError + "\"}");
  const std::string run = "Error running client: failed to run iperf3 client: ";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    WantedOutcome want;
  };
  const Case cases[] = {
      {"the error line of the text form",
       kClient,
       {"FAKE_IPERF3_OUTPUT=" + report},
       {"Error: iperf3 error: " + kHostileErrorShown + "\n",
        "Network benchmark results for node2:600\n", 1}},
      {"the failure line after exit status 1",
       kClient,
       {"FAKE_IPERF3_OUTPUT=" + report, "FAKE_IPERF3_EXIT=1"},
       {"", run + "exit status 1 (iperf3 error: " + kHostileErrorShown + ")\n", 1}},
      {"the failure line after a kill",
       kClient,
       {"FAKE_IPERF3_OUTPUT=" + report, "FAKE_IPERF3_SIGNAL=KILL"},
       {"", run + "signal: killed (iperf3 error: " + kHostileErrorShown + ")\n", 1}},
      // The JSON form escapes in JSON's own way, as it always has.
      {"the JSON form",
       {"network", "client", "-H", "h", "-p", "1", "-j"},
       {"FAKE_IPERF3_OUTPUT=" + report},
       {"{\n  \"min_bps\": 0,\n  \"max_bps\": 0,\n  \"avg_bps\": 0,\n  \"stdev_bps\": 0,\n"
        "  \"min_ms\": 0,\n  \"max_ms\": 0,\n  \"avg_ms\": 0,\n  \"jitter_ms\": 0,\n"
        "  \"error\": \"iperf3 error: \\u001b[2Jgone\\nError: forged\x7f\u009b1m \u00e9\\t!\"\n"
        "}\n",
        "", 1}},
      {"the host in the header",
       {"network", "client", "-H", "no\x1b[2Jde\n\xff\u00e9", "-p", "600"},
       {"FAKE_IPERF3_OUTPUT=" + fixture("iperf3/client-reverse.json")},
       {"Bandwidth:\n   Min/Avg/Max: 17.93/19.72/21.32 Gbps\n   Stdev: 1.71 Gbps\n",
        "Network benchmark results for no\\x1b[2Jde\\n\\xff\u00e9:600\n", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(run_tool(c.args, with_fake(c.env)), c.want);
  }
}

TEST(ClientEndToEnd, KeepsABoundedPartOfAnyToken) {
  // 64 KiB of any one string or number is kept, as the README states.
  constexpr std::size_t kBound = 64 * 1024;
  TempDir dir;
  // An error of 65536 'e' followed by 123456 'f'. The first 64 KiB is kept and the rest is
  // counted, giving ... [123456 more bytes], in both the text and the JSON form.
  const std::string long_error = dir.write(
      "error.json", R"({"error":")" + std::string(kBound, 'e') + std::string(123456, 'f') + "\"}");
  // A number of 100000 digits is refused as a parse failure. Its message quotes the first 64
  // digits and counts the other 100000 - 64 = 99936 bytes.
  const std::string long_number =
      dir.write("number.json", R"({"intervals":[{"streams":[{"bits_per_second":)" +
                                   std::string(100000, '1') + "}]}]}");
  const std::string shown_error =
      "iperf3 error: " + std::string(kBound, 'e') + "... [123456 more bytes]";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    WantedOutcome want;
  };
  const Case cases[] = {
      {"a long error text, cut",
       kClient,
       {"FAKE_IPERF3_OUTPUT=" + long_error},
       {"Error: " + shown_error + "\n", "Network benchmark results for node2:600\n", 1}},
      {"the same in the JSON form",
       {"network", "client", "-H", "h", "-p", "1", "-j"},
       {"FAKE_IPERF3_OUTPUT=" + long_error},
       {"{\n  \"min_bps\": 0,\n  \"max_bps\": 0,\n  \"avg_bps\": 0,\n  \"stdev_bps\": 0,\n"
        "  \"min_ms\": 0,\n  \"max_ms\": 0,\n  \"avg_ms\": 0,\n  \"jitter_ms\": 0,\n"
        "  \"error\": \"" +
            shown_error + "\"\n}\n",
        "", 1}},
      {"a long number, refused with its start quoted",
       kClient,
       {"FAKE_IPERF3_OUTPUT=" + long_number},
       {"",
        "Error running client: failed to parse iperf3 output: cannot read number " +
            std::string(64, '1') +
            "... [99936 more bytes] into field intervals.streams.bits_per_second of type "
            "double\n",
        1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(run_tool(c.args, with_fake(c.env)), c.want);
  }
}

// The fake is copied into a temporary directory that is also the working directory, so only PATH
// decides whether it is found. A PATH of a missing directory, or an empty PATH, finds nothing. An
// empty entry or "." finds the copy and refuses to run it. The directory's absolute path runs it
// with status 0.
TEST(ClientEndToEnd, FindsIperf3OnlyWhereItIsSafeTo) {
  TempDir dir;
  fs::copy_file(kFakeDir + "/iperf3", dir.file("iperf3"));
  ProcessOptions options;
  options.cwd = dir.path().string();
  options.env = {"FAKE_IPERF3_OUTPUT=" + fixture("iperf3/client-reverse.json")};
  const std::string run = "Error running client: failed to run iperf3 client: exec: \"iperf3\": ";
  struct Case {
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {"/nonexistent", run + "executable file not found in $PATH\n"},
      {"", run + "executable file not found in $PATH\n"},
      // An empty entry is the current directory, and a program found there is not run.
      {":/usr/bin:/bin", run + "cannot run executable found relative to current directory\n"},
      {".:/usr/bin", run + "cannot run executable found relative to current directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    // resize(1) keeps only FAKE_IPERF3_OUTPUT and drops the previous row's PATH, so each run sees
    // exactly one PATH.
    options.env.resize(1);
    options.env.push_back("PATH=" + c.path);
    expect_outcome(run_tool(kClient, options), {"", c.err, 1});
  }
  options.env.resize(1);
  options.env.push_back("PATH=" + dir.path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(run_tool(kClient, options).status, 0);
}

// An empty host and ports outside 1 to 65535 are refused before iperf3 starts. -1 is read as a
// valid int, so it is refused by the range check and not as invalid syntax.
TEST(ClientEndToEnd, ChecksItsSettingsBeforeRunningIperf3) {
  TempDir dir;
  const ProcessOptions options = with_fake({"FAKE_IPERF3_ARGS=" + dir.file("args")});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--host", "", "--port", "600"}, "Error: host is required\n"},
      {{"-H", "h", "-p", "0"}, "Error: Port must be between 1 and 65535\n"},
      {{"-H", "h", "-p", "65536"}, "Error: Port must be between 1 and 65535\n"},
      {{"-H", "h", "-p", "-1"}, "Error: Port must be between 1 and 65535\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    std::vector<std::string> args = {"network", "client"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_outcome(run_tool(args, options), {"", c.err, 1});
  }
  // The fake writes the args file when it runs, so the file's absence shows that no case reached
  // iperf3.
  EXPECT_FALSE(fs::exists(dir.file("args"))) << "iperf3 was started";
}

// Without the required flags, the message appears twice on standard error: once after Error: above
// the usage, and again after the usage.
TEST(ClientEndToEnd, RequiresHostAndPort) {
  const std::string usage = golden("network_client_usage.txt");
  expect_outcome(run_tool({"network", "client"}),
                 {"",
                  "Error: required flag(s) \"host\", \"port\" not set\n" + usage +
                      "\nrequired flag(s) \"host\", \"port\" not set\n",
                  1});
  expect_outcome(run_tool({"network", "client", "--port", "600"}),
                 {"",
                  "Error: required flag(s) \"host\" not set\n" + usage +
                      "\nrequired flag(s) \"host\" not set\n",
                  1});
}

// Each row gives the port and duration iperf3 must receive, and whether JSON was chosen; the
// duration defaults to 5. Values attach with = or directly to a short flag. -jp bundles -j with a
// -p that takes the next word (octal 010, so 8). --json without = sets true, so a following
// "false" is a loose word, like x, a and b, which the run accepts.
TEST(ClientEndToEnd, AcceptsEveryValueForm) {
  TempDir dir;
  const ProcessOptions options =
      with_fake({"FAKE_IPERF3_ARGS=" + dir.file("args"),
                 "FAKE_IPERF3_OUTPUT=" + fixture("iperf3/client-reverse.json")});
  struct Case {
    std::vector<std::string> args;
    std::string port;
    std::string duration;
    bool json;
  };
  const Case cases[] = {
      {{"--host=h", "--port=600"}, "600", "5", false},
      {{"-Hh", "-p600", "-d=9"}, "600", "9", false},
      {{"-H=h", "-jp", "010"}, "8", "5", true},
      {{"-H", "h", "--port", "6_00", "--json=false", "x"}, "600", "5", false},
      {{"a", "-H", "h", "b", "-p", "0b11", "--json", "false"}, "3", "5", true},
      {{"-H", "h", "-p", "0o17", "--json=True", "--duration", "0x7fffffff"},
       "15",
       "2147483647",
       true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"network", "client"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Traces the first flag and its value, or the first two words of the row.
    SCOPED_TRACE(args[2] + " " + args[3]);
    const Outcome got = run_tool(args, options);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(slurp(dir.file("args")),
              "-c\nh\n-p\n" + c.port + "\n-i\n0.75\n-J\n-R\n-t\n" + c.duration + "\n");
    // Standard error is empty exactly in the JSON form, where no header is written.
    EXPECT_EQ(got.err.empty(), c.json) << got.err;
  }
}

}  // namespace
}  // namespace orvo::testing
