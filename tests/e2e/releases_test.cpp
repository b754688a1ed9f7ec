// orvo-benchmark against the iperf3 releases that clusters run (3.9, 3.12, 3.18, 3.22), each as the
// iperf3 of our server and of our client, and every mix of the two, on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/release_test.hpp"
#include "e2e/server_harness.hpp"
#include "support/iperf3_releases.hpp"
#include "support/proc.hpp"
#include "support/process.hpp"

namespace orvo::testing {
namespace {

// What each release does differently, as our tool shows it.
struct ReleaseTraits {
  std::string version;
  bool idle_timeout;  // takes --idle-timeout
  // The server's output for a connection that sends nothing, after the port: a regular expression;
  // and whether it comes at once (3.9 holds it back until it writes its next report).
  std::string bare_connection;
  bool bare_reported_at_once = true;
  // Our client's standard output and standard error for a refused and a busy server, as regular
  // expressions; {port} stands for the server's port.
  std::string refused_out, refused_err;
  std::string busy_out, busy_err;
};

const std::string kNumber = "[0-9]+\\.[0-9]{2}";
const std::string kBandwidth = "Bandwidth:\n   Min/Avg/Max: " + kNumber + "/" + kNumber + "/" +
                               kNumber + " [MG]bps\n   Stdev: " + kNumber + " [MG]bps\n";
const std::string kLatency = "Latency \\(approx\\.\\):\n   Min/Avg/Max: " + kNumber + "/" +
                             kNumber + "/" + kNumber + " ms\n   Jitter: " + kNumber + " ms\n";
const std::string kWarningLine =
    "Error: failed to decode iperf3 output: invalid character 'W' looking for beginning of value\n";
const std::string kExitWithError =
    "Error running client: failed to run iperf3 client: exit status 1 \\(iperf3 error: ";
const std::string kRefusedSince314 =
    "unable to connect to server - server may have stopped running or use a different port, "
    "firewall issue, etc\\.: Connection refused\\)\n";
const std::string kBusy = "the server is busy running a test\\. try again later";

const std::vector<ReleaseTraits>& traits() {
  static const std::vector<ReleaseTraits> all = {
      {.version = "3.9",
       .idle_timeout = false,
       // A warning line, and no report of the failed test.
       .bare_connection = kWarningLine,
       .bare_reported_at_once = false,
       // In reverse mode 3.9 fails before it reads the server's answer: its own line, no report.
       .refused_out = "",
       .refused_err = "iperf3: error - unable to (send control message|connect to server): [^\n]+\n"
                      "Error running client: failed to run iperf3 client: exit status 1\n",
       .busy_out = "",
       // Which of its two reads sees the server's answer first is a race inside 3.9.
       .busy_err = "iperf3: error - (unable to send control message: [^\n]+|" + kBusy +
                   ")\n"
                   "Error running client: failed to run iperf3 client: exit status 1\n"},
      {.version = "3.12",
       .idle_timeout = true,
       .bare_connection = kWarningLine +
                          "Error: iperf3 error: error - unable to receive parameters from "
                          "client:[^\n]*\n",
       // Exit status 0 with the error in the report: the error line on standard output.
       .refused_out = "Error: iperf3 error: unable to connect to server: Connection refused\n",
       .refused_err = "Network benchmark results for 127\\.0\\.0\\.1:{port}\n",
       .busy_out = "Error: iperf3 error: " + kBusy + "\n",
       .busy_err = "Network benchmark results for 127\\.0\\.0\\.1:{port}\n"},
      {.version = "3.18",
       .idle_timeout = true,
       .bare_connection =
           "Error: iperf3 error: error - unable to receive cookie at server:[^\n]*\n",
       // Exit status 1 with the error in the report: it becomes the failure's cause.
       .refused_out = "",
       .refused_err = kExitWithError + kRefusedSince314,
       .busy_out = "",
       .busy_err = kExitWithError + kBusy + "\\)\n"},
      {.version = "3.22",
       .idle_timeout = true,
       .bare_connection =
           "Error: iperf3 error: error - unable to receive cookie at server:[^\n]*\n",
       .refused_out = "",
       .refused_err = kExitWithError + kRefusedSince314,
       .busy_out = "",
       .busy_err = kExitWithError + kBusy + "\\)\n"},
  };
  return all;
}

// Test names and messages show a release by its version.
void PrintTo(const ReleaseTraits& release, std::ostream* out) { *out << release.version; }

std::string with_port(std::string pattern, int port) {
  const std::string mark = "{port}";
  for (std::size_t at; (at = pattern.find(mark)) != std::string::npos;) {
    pattern.replace(at, mark.size(), std::to_string(port));
  }
  return pattern;
}

// A test per release, of that release as the iperf3 of our server or our client.
class WithIperf3 : public ReleaseTest, public ::testing::WithParamInterface<ReleaseTraits> {
 protected:
  void TearDown() override {
    server_.reset();  // a server a failed assertion left running ends first, and its iperf3
    ReleaseTest::TearDown();
  }

  void SetUp() override { set_up_release(GetParam().version); }

  // Our server on this release, its port read and its iperf3 remembered.
  Session& start_server(int& port) {
    std::vector<std::string> argv = {tool_path(), "network", "server"};
    Session& session = server_.emplace(std::move(argv), this_release());
    port = read_port(session);
    track_iperf3(session);
    return session;
  }

  // Reads until the server has printed a whole text result after byte `from`.
  static bool read_result(Session& session, std::size_t from) {
    if (!session.read_until("Jitter: ", from)) return false;
    return session.read_until(" ms\n", session.out().find("Jitter: ", from));
  }

  // Our client on `folder`'s release, one second against `port`. iperf3 closes its listening
  // socket at the end of each test and opens another, and a test that connects in between is reset
  // or refused (the soak measures how often); so each test here waits for a listener other than
  // the one the previous test met.
  Outcome run_client(const std::string& folder, int port) {
    unsigned long listener = 0;
    EXPECT_TRUE(eventually([&] {
      listener = listener_inode(port);
      return listener != 0 && listener != previous_listener_;
    })) << "iperf3 does not listen again";
    previous_listener_ = listener;
    return run_tool({"network", "client", "-H", "127.0.0.1", "-p", std::to_string(port), "-d", "1"},
                    release_path(folder));
  }

  std::optional<Session> server_;
  unsigned long previous_listener_ = 0;
};

std::string release_name(const ::testing::TestParamInfo<ReleaseTraits>& info) {
  return release_test_name(info.param.version);
}

TEST_P(WithIperf3, ServesEveryReleaseAsClient) {
  int port = 0;
  Session& session = start_server(port);
  const Iperf3Releases found = find_iperf3_releases();
  for (const Iperf3Release& client : found.releases) {
    SCOPED_TRACE("client iperf3 " + client.version);
    const std::size_t from = session.out().size();
    const Outcome got = run_client(client.folder, port);
    EXPECT_EQ(got.status, 0) << got.err;
    // In reverse mode the client receives and sees no round-trip times; the server sends and does.
    EXPECT_TRUE(std::regex_match(got.out, std::regex(kBandwidth))) << got.out;
    EXPECT_EQ(got.err, "Network benchmark results for 127.0.0.1:" + std::to_string(port) + "\n");
    ASSERT_TRUE(read_result(session, from)) << session.out();
    EXPECT_TRUE(std::regex_match(session.out().substr(from), std::regex(kBandwidth + kLatency)))
        << session.out().substr(from);
  }
  session.signal(SIGTERM);
  EXPECT_EQ(session.wait(), 1);
}

TEST_P(WithIperf3, AnnouncesThePortOnlyOnceIperf3ListensAndLearnsItsOptions) {
  int port = 0;
  Session& session = start_server(port);
  EXPECT_TRUE(connects(port)) << "the port was announced before iperf3 listened";
  const std::vector<pid_t> children = children_of(session.pid());
  ASSERT_EQ(children.size(), 1u);
  const std::string line = command_line(children[0]);
  EXPECT_EQ(line.find("--idle-timeout 10") != std::string::npos, GetParam().idle_timeout) << line;
  session.signal(SIGTERM);
  EXPECT_EQ(session.wait(), 1);
  EXPECT_EQ(session.err(), GetParam().idle_timeout
                               ? ""
                               : "Warning: this iperf3 has no --idle-timeout: a test whose client "
                                 "vanishes can keep this server busy\n");
}

TEST_P(WithIperf3, ABareConnectionIsReportedAndTheNextTestServed) {
  int port = 0;
  Session& session = start_server(port);
  const std::string prefix = std::to_string(port);
  ASSERT_TRUE(connects(port));
  // Each release reports the bare connection its own way, in one or two lines.
  if (GetParam().bare_reported_at_once) {
    const std::regex bare(prefix + GetParam().bare_connection);
    ASSERT_TRUE(
        session.read_until([&](const std::string& out) { return std::regex_match(out, bare); }, 10))
        << session.out();
  }
  const Outcome got = run_client(folder_, port);
  EXPECT_EQ(got.status, 0) << got.err;
  ASSERT_TRUE(read_result(session, 0)) << session.out();
  EXPECT_TRUE(std::regex_match(
      session.out(), std::regex(prefix + GetParam().bare_connection + kBandwidth + kLatency)))
      << session.out();
  session.signal(SIGTERM);
  EXPECT_EQ(session.wait(), 1);
}

TEST_P(WithIperf3, AsClientReportsARefusedAndABusyServer) {
  // Refused: a port that nothing listens on, found by listening briefly on a free one.
  const int free_port = [] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return static_cast<int>(ntohs(address.sin_port));
  }();
  const std::vector<std::string> refused_args = {
      "network", "client", "-H", "127.0.0.1", "-p", std::to_string(free_port), "-d", "1"};
  const Outcome refused = run_tool(refused_args, this_release());
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(std::regex_match(refused.out, std::regex(GetParam().refused_out))) << refused.out;
  EXPECT_TRUE(
      std::regex_match(refused.err, std::regex(with_port(GetParam().refused_err, free_port))))
      << refused.err;

  // Busy: the system's iperf3 as server, occupied by a bare iperf3 client's five-second test.
  int port = 0;
  Session server_session = server({});
  port = read_port(server_session);
  track_iperf3(server_session);
  Session occupant(
      {"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-t", "5", "--forceflush"});
  ASSERT_TRUE(occupant.read_until("Interval")) << occupant.err();
  const Outcome busy =
      run_tool({"network", "client", "-H", "127.0.0.1", "-p", std::to_string(port), "-d", "1"},
               this_release());
  EXPECT_EQ(busy.status, 1);
  EXPECT_TRUE(std::regex_match(busy.out, std::regex(GetParam().busy_out))) << busy.out;
  EXPECT_TRUE(std::regex_match(busy.err, std::regex(with_port(GetParam().busy_err, port))))
      << busy.err;
  occupant.signal(SIGKILL);
  server_session.signal(SIGTERM);
  EXPECT_EQ(server_session.wait(), 1);
}

INSTANTIATE_TEST_SUITE_P(Releases, WithIperf3, ::testing::ValuesIn(traits()), release_name);

}  // namespace
}  // namespace orvo::testing
