// orvo-benchmark under hostile conditions, end to end: results that cannot be delivered, memory
// that runs out, durations iperf3 cannot read, closed standard descriptors, and the order of the
// port and the first result. Each checks the exit status and the output, and that no iperf3 is
// left running.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/iperf3_server.hpp"
#include "e2e/server_harness.hpp"
#include "support/proc.hpp"
#include "support/process.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Their runtimes reserve terabytes of address space for shadow memory at start.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::string kFakeClientPath =
    "PATH=" + source_path("tests/fixtures/fake-iperf3") + ":/usr/bin:/bin";
const std::string kFakeServerDir = source_path("tests/fixtures/fake-iperf3-server");
const std::string kClientReport = fixture("iperf3/client-reverse.json");
const std::string kClientReportText =
    "Bandwidth:\n   Min/Avg/Max: 17.93/19.72/21.32 Gbps\n   Stdev: 1.71 Gbps\n";
const std::vector<std::string> kClient = {"network", "client", "-H", "node2", "-p", "600"};
const std::string kClientHeader = "Network benchmark results for node2:600\n";

// The built tool with `args`, its descriptors first changed by the shell `redirections` (">&-",
// "2>/dev/full", ...), which the harness cannot set up itself.
std::vector<std::string> redirected(const std::string& redirections,
                                    const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/bash", "-c", "exec \"$0\" \"$@\" " + redirections,
                                   tool_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// `argv` with at most `kib` KiB of address space and 8 MiB stacks, so that each thread costs
// what it costs by default. The limit is a soft one: a fake iperf3 may lift it for itself.
std::vector<std::string> memory_limited(int kib, const std::vector<std::string>& argv) {
  std::vector<std::string> limited = {
      "/bin/bash", "-c", "ulimit -S -v \"$1\" && ulimit -S -s 8192 || exit 99; shift; exec \"$@\"",
      "limited", std::to_string(kib)};
  limited.insert(limited.end(), argv.begin(), argv.end());
  return limited;
}

// `argv` with stacks of `kib` KiB, the main thread's and every other's (glibc sizes a thread's
// stack by the same limit).
std::vector<std::string> stack_limited(int kib, const std::vector<std::string>& argv) {
  std::vector<std::string> limited = {"/bin/bash", "-c",
                                      "ulimit -S -s \"$1\" || exit 99; shift; exec \"$@\"",
                                      "limited", std::to_string(kib)};
  limited.insert(limited.end(), argv.begin(), argv.end());
  return limited;
}

// The smallest stack a node may give: the reader must hold its deepest input within it.
constexpr int kSmallStackKib = 256;

// `report` (a JSON object) with a first member nested `depth` levels deep in all, the report's
// own object counted, on a line of its own.
std::string nested_in(const std::string& report, std::size_t depth) {
  const std::size_t arrays = depth - 1;
  return "{\n\"nested\": " + std::string(arrays, '[') + std::string(arrays, ']') + ",\n" +
         report.substr(report.find('{') + 1);
}

std::vector<std::string> with_args(std::vector<std::string> args,
                                   const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// What descriptor `fd` of `pid` is open on, as /proc shows it, or "closed".
std::string fd_target(pid_t pid, int fd) {
  std::error_code error;
  const fs::path target =
      fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  return error ? "closed" : target.string();
}

// How standard output is made to refuse writes.
struct Refusal {
  std::string name;
  std::string redirections;  // for redirected()
  bool close_stdout;         // the harness closes the reading end of the output pipe at once
  std::string reason;        // what the failed write says
};

const std::vector<Refusal> kRefusals = {
    {"a full device", ">/dev/full", false, "no space left on device"},
    {"closed", ">&-", false, "bad file descriptor"},
    {"a reader that is gone", "", true, "broken pipe"},
};

// ---------------------------------------------------------------------------------------------
// The client.

TEST(ClientIntegrity, AResultThatCannotBeWrittenFailsTheRun) {
  for (const Refusal& refusal : kRefusals) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(refusal.name + (json ? ", JSON" : ", text"));
      const std::vector<std::string> args = json ? with_args(kClient, {"--json"}) : kClient;
      ProcessOptions options{.env = {kFakeClientPath, "FAKE_IPERF3_OUTPUT=" + kClientReport},
                             .close_stdout = refusal.close_stdout};
      const Outcome got = run_process(redirected(refusal.redirections, args), options);
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.err, (json ? "" : kClientHeader) +
                             "Error running client: failed to write result: write: " +
                             refusal.reason + "\n");
      EXPECT_EQ(got.status, 1);
    }
  }
}

TEST(ClientIntegrity, RunningOutOfMemoryWhileReadingIsAnErrorLine) {
  if (kSanitized) GTEST_SKIP() << "sanitizer builds cannot run under an address-space limit";
  // 3,000,000 samples take 24 MB as doubles, more than the whole limit: the report cannot be
  // read under it however the program is laid out, while the program itself needs under 6 MB.
  TempDir dir;
  constexpr int kSamples = 3'000'000;
  std::string report = R"({"intervals":[{"streams":[)";
  report.reserve(report.size() + kSamples * 22 + 8);
  for (int i = 0; i < kSamples; ++i)
    report += i == 0 ? "{\"bits_per_second\":1}" : ",{\"bits_per_second\":1}";
  report += "]}]}";
  const std::string path = dir.write("huge.json", report);
  report = {};
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON" : "text");
    const std::vector<std::string> args = json ? with_args(kClient, {"--json"}) : kClient;
    // The fake would wait half a minute after its report: only a kill ends it in time.
    ProcessOptions options{.env = {kFakeClientPath, "FAKE_IPERF3_OUTPUT=" + path,
                                   "FAKE_IPERF3_AWAIT=" + dir.file("never")}};
    const Outcome got = run_process(memory_limited(20000, with_args({tool_path()}, args)), options);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Error running client: failed to read iperf3 output: out of memory\n");
    EXPECT_EQ(got.status, 1);
  }
}

TEST(ClientIntegrity, TakesOnlyDurationsIperf3CanRead) {
  // iperf3 reads -t into a C int, where these wrap into other lengths: 4294967297 into a
  // 1-second test, 18446744073709551615 into one without end. They are refused before it starts.
  TempDir dir;
  const std::vector<std::string> durations[] = {{"--duration", "2147483648"},
                                                {"--duration", "4294967297"},
                                                {"-d", "18446744073709551615"},
                                                {"--duration=0x100000000"}};
  const ProcessOptions options{.env = {kFakeClientPath, "FAKE_IPERF3_ARGS=" + dir.file("args"),
                                       "FAKE_IPERF3_OUTPUT=" + kClientReport}};
  for (const std::vector<std::string>& duration : durations) {
    SCOPED_TRACE(duration.back());
    const Outcome got = run_tool(with_args(kClient, duration), options);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Error: Duration must be between 0 and 2147483647\n");
    EXPECT_EQ(got.status, 1);
  }
  EXPECT_FALSE(fs::exists(dir.file("args"))) << "iperf3 was started";

  // The largest int goes to iperf3 as it is.
  const Outcome got = run_tool(with_args(kClient, {"--duration", "2147483647"}), options);
  EXPECT_EQ(slurp(dir.file("args")), "-c\nnode2\n-p\n600\n-i\n0.75\n-J\n-R\n-t\n2147483647\n");
  EXPECT_EQ(got.out, kClientReportText);
  EXPECT_EQ(got.status, 0) << got.err;
}

TEST(ClientIntegrity, ReadsOrRefusesTheDeepestReportsOnASmallStack) {
  if (kSanitized) GTEST_SKIP() << "sanitizer builds need larger stack frames";
  TempDir dir;
  const std::string report = slurp(kClientReport);
  const std::string deepest = dir.write("deepest.json", nested_in(report, 1000));
  const std::string too_deep = dir.write("too-deep.json", nested_in(report, 1001));
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON" : "text");
    const std::vector<std::string> args = json ? with_args(kClient, {"--json"}) : kClient;
    const std::string header = json ? "" : kClientHeader;
    const Outcome read = run_process(stack_limited(kSmallStackKib, with_args({tool_path()}, args)),
                                     {.env = {kFakeClientPath, "FAKE_IPERF3_OUTPUT=" + deepest}});
    EXPECT_EQ(read.err, header);
    EXPECT_EQ(read.status, 0);
    const Outcome refused =
        run_process(stack_limited(kSmallStackKib, with_args({tool_path()}, args)),
                    {.env = {kFakeClientPath, "FAKE_IPERF3_OUTPUT=" + too_deep}});
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "Error running client: failed to parse iperf3 output: exceeded max depth\n");
    EXPECT_EQ(refused.status, 1);
  }
  // The text form of the deepest report is that of the report without the nesting.
  const Outcome read = run_process(stack_limited(kSmallStackKib, with_args({tool_path()}, kClient)),
                                   {.env = {kFakeClientPath, "FAKE_IPERF3_OUTPUT=" + deepest}});
  EXPECT_EQ(read.out, kClientReportText);
}

TEST(ClientIntegrity, Iperf3StartsWithItsStandardDescriptorsTaken) {
  // A closed one would go to the first file iperf3 opens, and iperf3's error text into that file.
  TempDir dir;
  struct Case {
    std::string redirections;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"2>&-", kClientReportText, 0},
      {"2>&- <&-", kClientReportText, 0},
      // Standard output stays closed for writing: the result that cannot go there fails the run.
      {"<&- >&- 2>&-", "", 1},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirections);
    const std::string fds = dir.file("fds" + std::to_string(++run));
    const Outcome got = run_process(redirected(c.redirections, kClient),
                                    {.env = {kFakeClientPath, "FAKE_IPERF3_FDS=" + fds,
                                             "FAKE_IPERF3_OUTPUT=" + kClientReport}});
    EXPECT_TRUE(
        std::regex_match(slurp(fds), std::regex("/dev/null\npipe:\\[[0-9]+\\]\n/dev/null\n")))
        << slurp(fds);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, c.status);
  }
}

// ---------------------------------------------------------------------------------------------
// The server.

class ServerIntegrity : public ServerTest {
 protected:
  // The fake server, which gives up its parent-death signal, so that only the tool's own kill can
  // end it before its script does.
  ProcessOptions kept_on_fake(const std::string& script, std::vector<std::string> env = {}) {
    env.push_back("FAKE_IPERF3_KEEP_ON=1");
    return fake(script, std::move(env));
  }

  // Every fake that recorded its pid has ended, within a moment of the tool's end.
  void expect_fakes_ended() {
    for (const pid_t pid : fake_pids()) {
      EXPECT_TRUE(wait_ended(pid, 2000)) << "fake iperf3 " << pid << " runs on";
    }
  }

  // A file holding a real server's report, whose result prints as NumberedReports::text(0).
  std::string report() { return dir_.write("report.json", reports_.report(0)); }

  NumberedReports reports_;
};

TEST_F(ServerIntegrity, APortOrResultThatCannotBeWrittenEndsServing) {
  // The fake would serve on for half a minute, holding the tool's standard error open: only the
  // tool's kill lets the run end in time.
  const std::string never = "await " + dir_.file("never") + "\n";
  for (const Refusal& refusal : kRefusals) {
    struct Case {
      std::string what;
      std::vector<std::string> args;
      std::string script;
    };
    const Case cases[] = {
        {"port", {}, never},
        {"result", {"--no-print-port"}, "write " + report() + "\n" + never},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + " to " + refusal.name);
      ProcessOptions options = kept_on_fake(c.script);
      options.close_stdout = refusal.close_stdout;
      const Outcome got = run_process(
          redirected(refusal.redirections, with_args({"network", "server"}, c.args)), options);
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.err, "Error running server: failed to write " + c.what +
                             ": write: " + refusal.reason + "\n");
      EXPECT_EQ(got.status, 1);
      expect_fakes_ended();
    }
  }
}

TEST_F(ServerIntegrity, ARealServerWhoseReaderLeftEndsAtTheNextResult) {
  // The port reaches the reader, which then goes; the next test's result reaches nobody.
  const std::string port = std::to_string(free_port());
  Session session({"/bin/bash", "-c", "\"$0\" \"$@\" | head -c 2; exit \"${PIPESTATUS[0]}\"",
                   tool_path(), "network", "server", "-p", port});
  ASSERT_TRUE(session.read_until(port.substr(0, 2))) << session.err();
  const std::vector<pid_t> iperf3 = processes_matching("iperf3 -s -J -p " + port + " ");
  ASSERT_EQ(iperf3.size(), 1u);
  real_iperf3_.push_back(iperf3[0]);

  const Outcome client = run_tool({"network", "client", "-H", "127.0.0.1", "-p", port, "-d", "1"});
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(session.wait(15), 1);
  EXPECT_EQ(session.err(), "Error running server: failed to write result: write: broken pipe\n");
  EXPECT_TRUE(wait_ended(iperf3[0], 2000)) << "iperf3 serves on";
}

TEST_F(ServerIntegrity, ReadsOrRefusesTheDeepestReportsOnASmallStack) {
  if (kSanitized) GTEST_SKIP() << "sanitizer builds need larger stack frames";
  // The decoder reads each on a thread with the small stack; a refused one is a failure result,
  // and serving goes on with the next report.
  const std::string port = std::to_string(free_port());
  const std::string deepest = dir_.write("deepest.json", nested_in(reports_.report(0), 1000));
  const std::string too_deep = dir_.write("too-deep.json", nested_in(reports_.report(1), 1001));
  const std::string go = dir_.file("go");
  ProcessOptions options = fake("await " + go + "\nwrite " + deepest + "\nwrite " + too_deep +
                                "\nwrite " + dir_.write("last.json", reports_.report(2)) + "\n");
  Session session(stack_limited(kSmallStackKib, {tool_path(), "network", "server", "-p", port}),
                  std::move(options));
  EXPECT_TRUE(printed(session, port));
  touch(go);
  EXPECT_EQ(session.wait(), 0);
  EXPECT_EQ(session.out(), port + NumberedReports::text(0) +
                               "Error: failed to decode iperf3 output: exceeded max depth\n" +
                               NumberedReports::text(2));
  EXPECT_EQ(session.err(), "");
}

TEST_F(ServerIntegrity, ARealIperf3StartsWithItsStandardDescriptorsTaken) {
  // With ours closed, the listening socket would take descriptor 2, and iperf3's error text
  // would go to the socket. On a port chosen for it, iperf3's standard error is a pipe that the
  // server passes on (to its own, /dev/null here); on a port given, ours.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stderr_prefix;
  };
  const Case cases[] = {
      {"chosen port", {}, "pipe:"},
      {"given port", {"-p", std::to_string(free_port())}, "/dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(redirected("2>&- <&-", with_args({"network", "server"}, c.args)));
    const std::string port = std::to_string(read_port(session));
    const std::vector<pid_t> iperf3 = processes_matching("iperf3 -s -J -p " + port + " ");
    ASSERT_EQ(iperf3.size(), 1u);
    real_iperf3_.push_back(iperf3[0]);
    EXPECT_EQ(fd_target(iperf3[0], 0), "/dev/null");
    EXPECT_TRUE(fd_target(iperf3[0], 1).starts_with("pipe:")) << fd_target(iperf3[0], 1);
    EXPECT_TRUE(fd_target(iperf3[0], 2).starts_with(c.stderr_prefix)) << fd_target(iperf3[0], 2);
    session.signal(SIGTERM);
    EXPECT_EQ(session.wait(), 1);
  }
}

TEST_F(ServerIntegrity, ThePortComesBeforeAResultWrittenBeforeIperf3Listens) {
  // The report is there at once; the listener, and so the port, only half a second later.
  const std::string port = std::to_string(free_port());
  const std::string go = dir_.file("go");
  const std::string script = "write " + report() + "\nsleep 0.5\nlisten\nawait " + go + "\n";
  Session session = server({"-p", port}, fake(script, {"FAKE_IPERF3_LISTEN=never"}));
  const std::string expected = port + NumberedReports::text(0);
  EXPECT_TRUE(printed(session, expected));
  touch(go);
  EXPECT_EQ(session.wait(), 0);
  EXPECT_EQ(session.out(), expected);
  EXPECT_EQ(session.err(), "");
}

}  // namespace
}  // namespace orvo::testing
