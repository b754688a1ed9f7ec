// orvo-benchmark network server, run as a user runs it: against a fake iperf3 server for paced,
// broken and chosen endings, and against the real iperf3 on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/iperf3_server.hpp"
#include "e2e/kernels.hpp"
#include "e2e/server_harness.hpp"
#include "support/proc.hpp"
#include "support/process.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {
namespace {

const std::string kFakeDir = source_path("tests/fixtures/fake-iperf3-server");

// A report of one stream sample, `mbps` megabits per second (1 to 1000) with a round trip of `rtt`,
// on one line, and the text that the server prints for it.
std::string tiny_report(int mbps, int rtt = 7) {
  return R"({"intervals":[{"streams":[{"bits_per_second":)" + std::to_string(mbps) +
         R"(e6,"rtt":)" + std::to_string(rtt) + "}]}]}";
}

std::string tiny_text(int mbps, int rtt = 7) {
  const std::string m = std::to_string(mbps) + ".00";
  const std::string r = std::to_string(rtt) + ".00";
  return "Bandwidth:\n   Min/Avg/Max: " + m + "/" + m + "/" + m +
         " Mbps\n   Stdev: 0.00 Mbps\n"
         "Latency (approx.):\n   Min/Avg/Max: " +
         r + "/" + r + "/" + r + " ms\n   Jitter: 0.00 ms\n";
}

// The JSON form of the result of tiny_report(mbps).
std::string tiny_json(int mbps) {
  const std::string bps = std::to_string(mbps) + "000000";
  return "{\n  \"min_bps\": " + bps + ",\n  \"max_bps\": " + bps + ",\n  \"avg_bps\": " + bps +
         ",\n  \"stdev_bps\": 0,\n  \"min_ms\": 7,\n  \"max_ms\": 7,\n  \"avg_ms\": 7,\n"
         "  \"jitter_ms\": 0\n}\n";
}

const std::string kWithRttText =
    "Bandwidth:\n   Min/Avg/Max: 19.00/19.95/20.89 Gbps\n   Stdev: 1.34 Gbps\n"
    "Latency (approx.):\n   Min/Avg/Max: 66.00/72.50/79.00 ms\n   Jitter: 0.81 ms\n";

// The shape of a real test's result, sent by the server, so with round-trip times.
const std::string kNumber = "[0-9]+\\.[0-9]{2}";
const std::string kTextResult = "Bandwidth:\n   Min/Avg/Max: " + kNumber + "/" + kNumber + "/" +
                                kNumber + " [MG]bps\n   Stdev: " + kNumber +
                                " [MG]bps\nLatency \\(approx\\.\\):\n   Min/Avg/Max: " + kNumber +
                                "/" + kNumber + "/" + kNumber + " ms\n   Jitter: " + kNumber +
                                " ms\n";

// The client's view of the same test: as the receiver it sees no round-trip times.
const std::string kClientTextResult = "Bandwidth:\n   Min/Avg/Max: " + kNumber + "/" + kNumber +
                                      "/" + kNumber + " [MG]bps\n   Stdev: " + kNumber +
                                      " [MG]bps\n";

using ServerEndToEnd = ServerTest;

// The cases that hold on how the server controls iperf3 (its start, readiness, end and signals),
// run on every kernel.
class ServerAnyKernel : public OnEveryKernel<ServerTest> {
 protected:
  Session server(const std::vector<std::string>& args, ProcessOptions options = {}) const {
    std::vector<std::string> words = {"network", "server"};
    words.insert(words.end(), args.begin(), args.end());
    return Session(tool(words), std::move(options));
  }

  // Our client, on the same kernel, against `port` on loopback for one second.
  [[nodiscard]] Outcome client(const std::string& port) const {
    return run_process(tool({"network", "client", "-H", "127.0.0.1", "-p", port, "-d", "1"}));
  }
};

INSTANTIATE_TEST_SUITE_P(, ServerAnyKernel, ::testing::ValuesIn(kernels()), kernel_name);

TEST_F(ServerEndToEnd, PrintsEachResultTheMomentItsReportEnds) {
  // Each go-ahead file lets the fake write on only once the test has seen everything before it
  // printed, so a result that waited for more bytes, or for iperf3's end, would not come at all.
  std::string report = slurp(fixture("reports/with-rtt.json"));
  report.pop_back();  // nothing after the closing brace, not even a line break
  const std::string script =
      "await " + dir_.file("go0") + "\n" +                             //
      "write " + dir_.write("first.json", report) + "\n" +             //
      "await " + dir_.file("go1") + "\n" +                             //
      "text {\"intervals\":[{\"streams\":[{\"bits_per_second\":2\n" +  // a gap inside a report
      "sleep 0.2\n" +                                                  //
      "text e6,\"rtt\":7}]}]}\\n\\n\n" +                               //
      "await " + dir_.file("go2") + "\n" +                             //
      "text " + tiny_report(3) + tiny_report(4) + "\\n" + tiny_report(5) + "\n" +  // back to back
      "exit 0\n";
  Session session = server({}, fake(script));
  const std::string port = std::to_string(read_port(session));
  EXPECT_EQ(session.out(), port);
  touch(dir_.file("go0"));
  ASSERT_TRUE(printed(session, port + kWithRttText));
  touch(dir_.file("go1"));
  ASSERT_TRUE(printed(session, port + kWithRttText + tiny_text(2)));
  touch(dir_.file("go2"));
  EXPECT_EQ(session.wait(), 0);
  EXPECT_EQ(session.out(),
            port + kWithRttText + tiny_text(2) + tiny_text(3) + tiny_text(4) + tiny_text(5));
  EXPECT_EQ(session.err(), "");
}

TEST_F(ServerEndToEnd, PrintsEveryEndingOfIperf3sOutputAndEndsAsIperf3Did) {
  const std::string decode = "Error: failed to decode iperf3 output: ";
  // More results than fit in the pipes while iperf3 ends: none may be lost to the tool's exit.
  std::string many_reports;
  std::string many_texts;
  for (int i = 0; i < 3000; ++i) {
    many_reports += tiny_report(1 + i % 1000, 1 + i / 1000) + "\n";
    many_texts += tiny_text(1 + i % 1000, 1 + i / 1000);
  }
  struct Case {
    std::string name;
    std::string script;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"cut off inside a report", "text " + tiny_report(1) + "{\"intervals\":[{\"str\n",
       tiny_text(1) + decode + "unexpected EOF\n", 0},
      {"an iperf3 error report, then a good one",
       "write " + fixture("iperf3/client-server-busy.json") + "\ntext " + tiny_report(2) + "\n",
       "Error: iperf3 error: the server is busy running a test. try again later\n" + tiny_text(2),
       0},
      {"a value of the wrong type, then a good report",
       "text {\"intervals\":[{\"streams\":[{\"rtt\":\"slow\"}]}]}\\n\ntext " + tiny_report(3) +
           "\n",
       decode + "cannot read string into field intervals.streams.rtt of type double\n" +
           tiny_text(3),
       0},
      {"a line that is not JSON, then a good report",
       "text WARNING:  Size of data read does not correspond to offered length\\n\ntext " +
           tiny_report(4) + "\n",
       decode + "invalid character 'W' looking for beginning of value\n" + tiny_text(4), 0},
      {"the real server's output: two tests, a bare connection, a SIGTERM",
       "write " + fixture("iperf3/server-stream.out") + "\n",
       kWithRttText +
           "Bandwidth:\n   Min/Avg/Max: 10.23/10.23/10.24 Gbps\n   Stdev: 0.01 Gbps\n"
           "Latency (approx.):\n   Min/Avg/Max: 96.00/122.50/149.00 ms\n   Jitter: 3.31 ms\n" +
           decode + "invalid character 'W' looking for beginning of value\n" +
           "Error: iperf3 error: error - unable to receive parameters from client: Bad file "
           "descriptor\nError: iperf3 error: interrupt - the server has terminated\n",
       0},
      {"nothing at all", "", "", 0},
      {"exit status 1 after a report", "text " + tiny_report(5) + "\nexit 1\n", tiny_text(5), 1},
      {"exit status 3", "exit 3\n", "", 1},
      {"many reports, then exit status 1",
       "write " + dir_.write("many.json", many_reports) + "\nexit 1\n", many_texts, 1},
      {"killed after a report", "text " + tiny_report(6) + "\nsignal KILL\n", tiny_text(6), 1},
      {"a crash", "signal SEGV\n", "", 1},
  };
  // An iperf3 that ends without success by itself is named in one line, after every result.
  const std::map<std::string, std::string> endings = {
      {"exit status 1 after a report", "exit status 1"},
      {"exit status 3", "exit status 3"},
      {"many reports, then exit status 1", "exit status 1"},
      {"killed after a report", "signal: killed"},
      {"a crash", "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session = server({"-n"}, fake(c.script));
    EXPECT_EQ(session.wait(), c.status);
    EXPECT_TRUE(same_text(session.out(), c.out));
    const auto ending = endings.find(c.name);
    EXPECT_EQ(session.err(),
              ending == endings.end()
                  ? ""
                  : "Error running server: iperf3 server ended: " + ending->second + "\n");
  }
}

TEST_F(ServerEndToEnd, PrintsTextOrJsonWithOrWithoutThePort) {
  const int port = free_port();
  const std::string digits = std::to_string(port);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{}, digits + tiny_text(8)},
      {{"--json"}, digits + tiny_json(8)},  // the object begins right after the digits
      {{"--no-print-port"}, tiny_text(8)},
      {{"-jn"}, tiny_json(8)},
  };
  int run = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-p", digits};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    // The report waits for the test to have seen the port, so that the two cannot swap places.
    const std::string go = dir_.file("go" + std::to_string(++run));
    Session session = server(args, fake("await " + go + "\ntext " + tiny_report(8) + "\n"));
    if (c.out.starts_with(digits)) {
      EXPECT_EQ(read_port(session), port);
    }
    touch(go);
    EXPECT_EQ(session.wait(), 0);
    EXPECT_EQ(session.out(), c.out);
  }
}

TEST_F(ServerEndToEnd, WritesIperf3sErrorTextWithoutControlBytesAndBounded) {
  // A screen clear and a line break that would forge a result line; then 64 KiB and more.
  const std::string hostile =
      dir_.write("hostile.json", R"({"error":"\u001b[2Jgone\nBandwidth: forged\u009b"})"
                                 "\n");
  const std::string long_error =
      dir_.write("long.json", R"({"error":")" + std::string(70000, 'e') + "\"}\n");
  const std::string cut = std::string(64 * 1024, 'e') + "... [4464 more bytes]";
  const std::string json_head =
      "{\n  \"min_bps\": 0,\n  \"max_bps\": 0,\n  \"avg_bps\": 0,\n  \"stdev_bps\": 0,\n"
      "  \"min_ms\": 0,\n  \"max_ms\": 0,\n  \"avg_ms\": 0,\n  \"jitter_ms\": 0,\n  \"error\": ";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"text",
       {"-n"},
       "Error: iperf3 error: \\x1b[2Jgone\\nBandwidth: forged\\u009b\n"
       "Error: iperf3 error: " +
           cut + "\n" + tiny_text(9)},
      {"JSON, escaped as JSON always was",
       {"-n", "-j"},
       json_head + "\"iperf3 error: \\u001b[2Jgone\\nBandwidth: forged\u009b\"\n}\n" + json_head +
           "\"iperf3 error: " + cut + "\"\n}\n" + tiny_json(9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session = server(c.args, fake("write " + hostile + "\nwrite " + long_error + "\ntext " +
                                          tiny_report(9) + "\n"));
    EXPECT_EQ(session.wait(), 0);
    EXPECT_TRUE(same_text(session.out(), c.out));
    EXPECT_EQ(session.err(), "");
  }
}

TEST_F(ServerEndToEnd, RunsIperf3OnTheGivenPortOrAFreeOne) {
  struct Case {
    std::vector<std::string> args;
    int port;  // 0: any port the system hands out
  };
  const Case cases[] = {
      {{}, 0},
      {{"--port", "0"}, 0},
      {{"-p", "600"}, 600},
      {{"-p=65535"}, 65535},
      {{"extra", "words", "-p", "601"}, 601},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no flags" : c.args.front() + " " + c.args.back());
    ++run;
    const std::string args_file = dir_.file("args" + std::to_string(run));
    const std::string go = dir_.file("go" + std::to_string(run));
    Session session = server(c.args, fake("await " + go + "\n", {"FAKE_IPERF3_ARGS=" + args_file}));
    const int port = read_port(session);
    touch(go);
    EXPECT_EQ(session.wait(), 0);
    if (c.port != 0) {
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_GE(port, 1);
      EXPECT_LE(port, 65535);
    }
    EXPECT_EQ(session.out(), std::to_string(port));  // no line break after the digits
    EXPECT_EQ(slurp(args_file), "-s\n-J\n-p\n" + std::to_string(port) + "\n--idle-timeout\n10\n");
  }
}

TEST_F(ServerEndToEnd, RefusesPortsOutOfRangeWithoutStartingIperf3) {
  ProcessOptions options;
  options.env = {kFakeServerPath, "FAKE_IPERF3_ARGS=" + dir_.file("args")};
  for (const std::string port : {"-1", "65536"}) {
    SCOPED_TRACE(port);
    const Outcome got = run_tool({"network", "server", "--port", port}, options);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Error: Port must be either 0, or between 1 and 65535\n");
    EXPECT_EQ(got.status, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("args"))) << "iperf3 was started";
}

TEST_F(ServerEndToEnd, SaysWhenIperf3CannotBeFound) {
  std::filesystem::copy_file(kFakeDir + "/iperf3", dir_.file("iperf3"));
  const std::string start =
      "Error starting server: failed to start iperf3 server: exec: \"iperf3\": ";
  struct Case {
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {"/nonexistent", start + "executable file not found in $PATH\n"},
      // The copy in the working directory is found, and refused.
      {".:/usr/bin", start + "cannot run executable found relative to current directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ProcessOptions options;
    options.cwd = dir_.path().string();
    options.env = {"PATH=" + c.path, "FAKE_IPERF3_PIDS=" + dir_.file("pids")};
    const Outcome got = run_tool({"network", "server", "-p", "600"}, options);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("pids"))) << "iperf3 was started";
}

TEST_P(ServerAnyKernel, AnnouncesThePortOnlyOnceIperf3Listens) {
  const std::string go = dir_.file("go");
  Session session = server({}, fake("await " + go + "\n", {"FAKE_IPERF3_LISTEN=0.5"}));
  const int port = read_port(session);
  EXPECT_TRUE(connects(port)) << "port " << port << " announced before iperf3 listened";
  touch(go);
  EXPECT_EQ(session.wait(), 0);
}

TEST_P(ServerAnyKernel, AnnouncesNoPortWhenIperf3EndsBeforeListening) {
  const std::string complaint =
      "iperf3: error - unable to start listener for connections: Address already in use\n";
  struct Case {
    std::string name;
    std::string script;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"fails", "stderr " + complaint.substr(0, complaint.size() - 1) + "\\n\nexit 1\n",
       complaint + "Error running server: iperf3 server ended: exit status 1\n", 1},
      {"ends well", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session = server({}, fake(c.script, {"FAKE_IPERF3_LISTEN=never"}));
    EXPECT_EQ(session.wait(), c.status);
    EXPECT_EQ(session.out(), "");
    EXPECT_EQ(session.err(), c.err);
  }
}

TEST_P(ServerAnyKernel, AnnouncesThePortBeforeAResultOfAnIperf3NeverSeenListening) {
  // The fake writes a report and ends without ever listening: its result shows that it listened
  // all the same, so the port comes first, in every form, on a port chosen or given.
  const std::string given = std::to_string(free_port());
  struct Case {
    std::vector<std::string> args;
    std::string port;  // a regular expression for what comes before the result
    std::string result;
  };
  const Case cases[] = {
      {{}, "[1-9][0-9]*", tiny_text(8)},
      {{"-p", given}, given, tiny_text(8)},
      {{"-p", given, "--json"}, given, tiny_json(8)},
      {{"-p", given, "--no-print-port"}, "", tiny_text(8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Session session =
        server(c.args, fake("text " + tiny_report(8) + "\n", {"FAKE_IPERF3_LISTEN=never"}));
    EXPECT_EQ(session.wait(), 0);
    const std::string out = session.out();
    ASSERT_TRUE(out.ends_with(c.result)) << out;
    EXPECT_TRUE(std::regex_match(out.substr(0, out.size() - c.result.size()), std::regex(c.port)))
        << out;
    EXPECT_EQ(session.err(), "");
  }
}

TEST_P(ServerAnyKernel, StartsAgainOnAnotherPortWhenTheOneChosenIsTakenMeanwhile) {
  // The fake's first starts fail as iperf3 3.12 does when another process binds the port between
  // the search and iperf3's own bind: its report, "iperf3: exiting", status 1.
  const std::string taken =
      "Error: iperf3 error: error - unable to start listener for connections: Address already in "
      "use\n";
  constexpr int kStarts = 4;  // the first start and at most three more
  const int given = free_port();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int taken_starts;  // how many of the fake's starts find the port taken
    std::size_t starts;
    bool served;  // else the last start's failure is the outcome, as without any new start
  };
  const Case cases[] = {
      {"taken twice", {}, 2, 3, true},
      {"taken at every start", {}, kStarts, kStarts, false},
      {"a port given is never changed", {"--port", std::to_string(given)}, 1, 1, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir_.file("log" + std::to_string(++round));
    const std::string go = dir_.file("go" + std::to_string(round));
    Session session = server(
        c.args,
        fake("await " + go + "\ntext " + tiny_report(8) + "\n",
             {"FAKE_IPERF3_LOG=" + log, "FAKE_IPERF3_IN_USE=" + std::to_string(c.taken_starts)}));
    int port = 0;
    if (c.served) {
      port = read_port(session);
      touch(go);
      EXPECT_EQ(session.wait(), 0);
      EXPECT_EQ(session.out(), std::to_string(port) + tiny_text(8));
      EXPECT_EQ(session.err(), "");
    } else {
      EXPECT_EQ(session.wait(), 1);
      EXPECT_EQ(session.out(), taken);
      EXPECT_EQ(session.err(),
                "iperf3: exiting\nError running server: iperf3 server ended: exit status 1\n");
    }
    // iperf3's usage is read once; each start has a port of its own, the last the one announced.
    std::istringstream lines(slurp(log));
    std::vector<std::string> starts;
    for (std::string line; std::getline(lines, line);) starts.push_back(line);
    ASSERT_EQ(starts.size(), c.starts + 1) << slurp(log);
    EXPECT_EQ(starts.front(), "--help");
    const std::regex server_start("-s -J -p ([0-9]+) --idle-timeout 10");
    for (std::size_t i = 1; i < starts.size(); ++i) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(starts[i], match, server_start)) << starts[i];
      const int start_port = std::stoi(match[1]);
      EXPECT_TRUE(start_port >= 1 && start_port <= 65535) << starts[i];
      if (!c.args.empty()) {
        EXPECT_EQ(start_port, given);
      } else if (c.served && i + 1 == starts.size()) {
        EXPECT_EQ(start_port, port);
      }
    }
  }
}

TEST_F(ServerEndToEnd, ReportsARealIperf3ThatCannotListen) {
  // Something else holds the port; iperf3 3.12 says so in a report and exits with status 1.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  const Outcome got = run_tool({"network", "server", "-p", port});
  close(holder);
  EXPECT_EQ(got.out,
            "Error: iperf3 error: error - unable to start listener for connections: Address "
            "already in use\n");
  EXPECT_EQ(got.err, "iperf3: exiting\nError running server: iperf3 server ended: exit status 1\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(processes_matching("iperf3 -s -J -p " + port + " ").empty());
}

TEST_P(ServerAnyKernel, AClientStartedTheMomentThePortAppearsAlwaysConnects) {
  // Without waiting for iperf3 to listen, the port comes a few milliseconds too early for this.
  for (int attempt = 0; attempt < 25; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Session session = server({});
    const int port = read_port(session);
    EXPECT_TRUE(connects(port));
    track_iperf3(session);
    session.signal(SIGTERM);
    EXPECT_EQ(session.wait(), 1);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST_P(ServerAnyKernel, SigtermOrSigintKillsIperf3AndEndsWithStatusOne) {
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(number));
    // The fake would serve on for a minute, and has one more report to write if it got the chance.
    // It gives up its parent-death signal, so that only the tool's own kill can end it in time.
    const std::string script = "text " + tiny_report(1) + "\nawait " + dir_.file("never") +
                               "\ntext " + tiny_report(2) + "\n";
    Session session = server({"-n"}, fake(script, {"FAKE_IPERF3_KEEP_ON=1"}));
    ASSERT_TRUE(printed(session, tiny_text(1)));
    session.signal(number);
    EXPECT_EQ(session.wait(), 1);
    EXPECT_EQ(session.out(), tiny_text(1));
    EXPECT_EQ(session.err(), "");
  }
}

TEST_P(ServerAnyKernel, Iperf3EndsWhenOurProcessDiesAnyOtherWay) {
  for (const int number : {SIGKILL, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    Session session =
        server({"-n"}, fake("text " + tiny_report(1) + "\nawait " + dir_.file("never") + "\n"));
    ASSERT_TRUE(printed(session, tiny_text(1)));
    session.signal(number);
    EXPECT_EQ(session.wait(), 128 + number);
  }
  // The fakes' pids are checked as the test ends.
}

TEST_F(ServerEndToEnd, AClosedStandardOutputEndsServing) {
  // Results that reach nobody end serving at the first of them that is written.
  ProcessOptions options =
      fake("text " + tiny_report(1) + "\nsleep 0.1\ntext " + tiny_report(2) + "\n");
  options.close_stdout = true;
  Session session = server({"--no-print-port"}, options);
  EXPECT_EQ(session.wait(), 1);
  EXPECT_EQ(session.err(), "Error running server: failed to write result: write: broken pipe\n");
}

TEST_P(ServerAnyKernel, PrintsTheResultOfOurClientsTest) {
  Session session = server({});
  const std::string port = std::to_string(read_port(session));
  track_iperf3(session);
  const Outcome got = client(port);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(std::regex_match(got.out, std::regex(kClientTextResult))) << got.out;
  ASSERT_TRUE(session.read_until("Jitter: ")) << session.out();
  ASSERT_TRUE(session.read_until(" ms\n", session.out().find("Jitter: ")));
  EXPECT_TRUE(std::regex_match(session.out(), std::regex(port + kTextResult))) << session.out();
  session.signal(SIGTERM);
  EXPECT_EQ(session.wait(), 1);
}

TEST_F(ServerEndToEnd, PrintsTheResultOfABareIperf3ClientAsJson) {
  Session session = server({"--json"});
  const std::string port = std::to_string(read_port(session));
  track_iperf3(session);
  const Outcome client =
      run_process({"iperf3", "-c", "127.0.0.1", "-p", port, "-R", "-J", "-t", "1"});
  EXPECT_EQ(client.status, 0) << client.out;
  ASSERT_TRUE(session.read_until("\n}\n")) << session.out();
  const std::string number = "[0-9][0-9.e+]*";
  EXPECT_TRUE(std::regex_match(
      session.out(),
      std::regex(port + "\\{\n  \"min_bps\": " + number + ",\n  \"max_bps\": " + number +
                 ",\n  \"avg_bps\": " + number + ",\n  \"stdev_bps\": " + number +
                 ",\n  \"min_ms\": " + number + ",\n  \"max_ms\": " + number +
                 ",\n  \"avg_ms\": " + number + ",\n  \"jitter_ms\": " + number + "\n\\}\n")))
      << session.out();
  EXPECT_EQ(session.out().find("\"min_ms\": 0,"), std::string::npos) << "no round-trip times";
  session.signal(SIGTERM);
  EXPECT_EQ(session.wait(), 1);
}

TEST_F(ServerEndToEnd, OurClientWorksAgainstABareIperf3JsonServer) {
  Iperf3Server server({"-J"});
  const Outcome got = run_tool(
      {"network", "client", "-H", "127.0.0.1", "-p", std::to_string(server.port()), "-d", "1"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(std::regex_match(
      got.out, std::regex("Bandwidth:\n   Min/Avg/Max: " + kNumber + "/" + kNumber + "/" + kNumber +
                          " [MG]bps\n" + "   Stdev: " + kNumber + " [MG]bps\n")))
      << got.out;
}

TEST_F(ServerEndToEnd, ABareConnectionDoesNotEndReporting) {
  // iperf3 3.12 answers a connection that sends nothing with a warning line on its standard
  // output and an error report; the next test's result must still come.
  Session session = server({});
  const std::string port = std::to_string(read_port(session));
  track_iperf3(session);
  ASSERT_TRUE(connects(std::stoi(port)));
  const std::string refused = "Error: iperf3 error: error - unable to receive parameters";
  ASSERT_TRUE(session.read_until(refused)) << session.out();
  ASSERT_TRUE(session.read_until("\n", session.out().find(refused)));
  ASSERT_TRUE(wait_listening(std::stoi(port), 5000)) << "iperf3 serves no more";

  const Outcome client = run_tool({"network", "client", "-H", "127.0.0.1", "-p", port, "-d", "1"});
  EXPECT_EQ(client.status, 0) << client.err;
  ASSERT_TRUE(session.read_until("Jitter: ")) << session.out();
  ASSERT_TRUE(session.read_until(" ms\n", session.out().find("Jitter: ")));
  EXPECT_TRUE(std::regex_match(
      session.out(),
      std::regex(port +
                 "Error: failed to decode iperf3 output: invalid character 'W' looking for "
                 "beginning of value\n"
                 "Error: iperf3 error: error - unable to receive parameters from client:[^\n]*\n" +
                 kTextResult)))
      << session.out();
  session.signal(SIGTERM);
  EXPECT_EQ(session.wait(), 1);
}

}  // namespace
}  // namespace orvo::testing
