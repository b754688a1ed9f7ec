// Runs left unattended, end to end: a client test that never ends, an output left non-blocking and
// drained slowly, an iperf3 behind a wrapper that does not exec, and a process started by iperf3
// that holds its output. Each checks the exit status and the output, and that nothing iperf3
// started is left running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
using Clock = std::chrono::steady_clock;

const std::string kClientReport = fixture("iperf3/client-reverse.json");
const std::string kClientReportText =
    "Bandwidth:\n   Min/Avg/Max: 17.93/19.72/21.32 Gbps\n   Stdev: 1.71 Gbps\n";

// An executable `iperf3` in `dir` running the shell `body`; PATH for it, then the system's.
std::string shell_iperf3(const TempDir& dir, const std::string& body) {
  const std::string path = dir.write("iperf3", "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
  return "PATH=" + dir.path().string() + ":/usr/bin:/bin";
}

// The pid a script wrote to `file`, once it has.
pid_t pid_in(const std::string& file) {
  pid_t pid = -1;
  eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

// The tool under test (ORVO_TEST_TOOL, else the build's) with `args`, after `before`.
std::vector<std::string> tool_with(const std::vector<std::string>& args,
                                   std::vector<std::string> before = {}) {
  before.insert(before.end(), tool_command().begin(), tool_command().end());
  before.insert(before.end(), args.begin(), args.end());
  return before;
}

// How many bytes wait unread in the pipe that is `pid`'s standard output, found by its read end
// among this process's own descriptors; 0 when it cannot be told.
int unread_output_of(pid_t pid) {
  std::error_code error;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", error);
  if (error) return 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd", error)) {
    if (fs::read_symlink(entry.path(), error) != target || error) continue;
    int unread = 0;
    const int fd = std::stoi(entry.path().filename().string());
    if (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) return unread;
  }
  return 0;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// The client.

TEST(ClientUnattended, ATestThatNeverEndsIsEndedAtItsTimeLimit) {
  // A one-second test still running 31 s after iperf3 started is ended with its group.
  TempDir dir;
  const std::string pid_file = dir.file("pid");
  const std::string path = shell_iperf3(dir, "echo $$ > " + pid_file + "\nexec sleep 300\n");
  const auto started = Clock::now();
  Session client(tool_with({"network", "client", "-H", "127.0.0.1", "-p", "600", "-d", "1"}),
                 {.env = {path}});
  const pid_t iperf3 = pid_in(pid_file);
  EXPECT_EQ(client.wait(60), 1);
  EXPECT_GE(seconds_since(started), 31.0);
  EXPECT_EQ(client.out(), "");
  EXPECT_EQ(client.err(),
            "Error running client: failed to run iperf3 client: test did not end within 31 s\n");
  EXPECT_TRUE(wait_ended(iperf3)) << "iperf3 " << iperf3 << " outlived its limit";
}

TEST(ClientUnattended, AProcessHoldingIperf3sOutputHoldsTheRunOnlyBriefly) {
  // iperf3 ends, leaving a process that holds its output for 8 s: the run ends within the grace
  // of a second with the result, and that process goes.
  TempDir dir;
  const std::string pid_file = dir.file("pid");
  const std::string path = shell_iperf3(
      dir, "cat " + kClientReport + "\nsleep 8 &\necho $! > " + pid_file + "\nexit 0\n");
  const auto started = Clock::now();
  const Outcome got =
      run_tool({"network", "client", "-H", "node2", "-p", "600", "-d", "1"}, {.env = {path}});
  EXPECT_LT(seconds_since(started), 5.0);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, kClientReportText);
  EXPECT_EQ(got.err, "Network benchmark results for node2:600\n");
  const pid_t holder = pid_in(pid_file);
  EXPECT_TRUE(wait_ended(holder, 2000)) << "the process that held the output runs on";
}

TEST(ClientUnattended, ARealIperf3BehindAWrapperEndsWithTheRun) {
  // The wrapper runs the real iperf3 as its child; SIGTERM to the client ends both.
  Iperf3Server server;
  TempDir dir;
  const std::string path = shell_iperf3(dir, "/usr/bin/iperf3 \"$@\"\n");
  Session client(tool_with({"network", "client", "-H", "127.0.0.1", "-p",
                            std::to_string(server.port()), "-d", "30"},
                           {"env", "--default-signal=INT,TERM"}),
                 {.env = {path}});
  const std::string needle = "/usr/bin/iperf3 -c 127.0.0.1 -p " + std::to_string(server.port());
  pid_t iperf3 = -1;
  // Signalled once the test is under way: a control connection and a test stream.
  ASSERT_TRUE(eventually([&] {
    const std::vector<pid_t> found = processes_matching(needle);
    if (found.size() == 1 && socket_count(found[0]) >= 2) iperf3 = found[0];
    return iperf3 > 0;
  }));
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(), 128 + SIGTERM);
  EXPECT_EQ(client.err(), "");
  EXPECT_TRUE(wait_ended(iperf3, 2000)) << "the wrapped iperf3 ran on after the client";
}

// ---------------------------------------------------------------------------------------------
// The server.

class ServerUnattended : public ServerTest {};

TEST_F(ServerUnattended, ANonBlockingOutputDrainedSlowlyLosesNothing) {
  // Standard output is a pipe left non-blocking, read only once the server has had to wait for it.
  constexpr std::size_t kReports = 2000;
  NumberedReports reports;
  const std::string file = dir_.write("many.json", reports.reports(0, kReports));
  ProcessOptions options = fake("write " + file + "\nexit 0\n");
  std::vector<std::string> argv =
      tool_with({"network", "server", "-n"}, {"python3", "-c",
                                              "import os, sys\n"
                                              "os.set_blocking(1, False)\n"
                                              "os.execvp(sys.argv[1], sys.argv[1:])\n"});
  Session session(std::move(argv), std::move(options));
  // Unread, the pipe fills (64 KiB, far less than the results); the server waits for it rather
  // than failing, and iperf3 in turn waits on its own full pipe.
  constexpr int kNearlyFull = 56 * 1024;
  ASSERT_TRUE(eventually([&] {
    const std::vector<pid_t> children = children_of(session.pid());
    return !is_running(session.pid()) ||
           (unread_output_of(session.pid()) >= kNearlyFull && children.size() == 1 &&
            some_thread_waits_in(children[0], "pipe_write"));
  })) << "the server never waited for its output: "
      << unread_output_of(session.pid()) << " bytes unread; " << session.err();
  EXPECT_TRUE(is_running(session.pid())) << session.err();
  EXPECT_EQ(session.wait(), 0) << session.err();
  EXPECT_TRUE(same_text(session.out(), NumberedReports::texts(0, kReports)));
  EXPECT_EQ(session.err(), "");
}

TEST_F(ServerUnattended, ARealIperf3BehindAWrapperIsSeenToListenAndEndsWithTheServer) {
  // The port comes as soon as the wrapped iperf3 listens, not after the readiness wait's limit;
  // after SIGTERM, nothing of it listens on.
  const std::string path = "PATH=" + dir_.path().string() + ":/usr/bin:/bin";
  const std::string wrapper = dir_.write("iperf3", "#!/bin/sh\n/usr/bin/iperf3 \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_exec, fs::perm_options::add);
  const auto started = Clock::now();
  Session session = server({}, {.env = {path}});
  const int port = read_port(session);
  EXPECT_LT(seconds_since(started), 5.0);
  ASSERT_GT(port, 0);
  EXPECT_TRUE(connects(port));
  const std::vector<pid_t> iperf3 = processes_matching("iperf3 -s -J -p " + std::to_string(port));
  ASSERT_FALSE(iperf3.empty());
  real_iperf3_.insert(real_iperf3_.end(), iperf3.begin(), iperf3.end());
  session.signal(SIGTERM);
  EXPECT_EQ(session.wait(), 1);
  EXPECT_EQ(session.err(), "");
  for (const pid_t pid : iperf3) EXPECT_TRUE(wait_ended(pid, 2000)) << "iperf3 " << pid;
}

TEST_F(ServerUnattended, AProcessHoldingIperf3sOutputHoldsTheServerOnlyBriefly) {
  // iperf3 writes a report and ends by itself, leaving a process that holds its output for 8 s.
  NumberedReports reports;
  const std::string file = dir_.write("one.json", reports.report(0));
  const std::string pid_file = dir_.file("holder");
  const std::string path = "PATH=" + dir_.path().string() + ":/usr/bin:/bin";
  const std::string wrapper =
      dir_.write("iperf3", "#!/bin/sh\n[ \"$1\" = --help ] && exec /usr/bin/iperf3 --help\ncat " +
                               file + "\nsleep 8 &\necho $! > " + pid_file + "\nexit 3\n");
  fs::permissions(wrapper, fs::perms::owner_exec, fs::perm_options::add);
  const auto started = Clock::now();
  Session session = server({"-n", "-p", "600"}, {.env = {path}});
  EXPECT_EQ(session.wait(), 1);
  EXPECT_LT(seconds_since(started), 5.0);
  EXPECT_EQ(session.out(), NumberedReports::text(0));
  EXPECT_EQ(session.err(), "Error running server: iperf3 server ended: exit status 3\n");
  const pid_t holder = pid_in(pid_file);
  EXPECT_TRUE(wait_ended(holder, 2000)) << "the process that held the output runs on";
}

}  // namespace
}  // namespace orvo::testing
