// Outputs that take nothing, end to end: standard output a full pipe nobody reads, standard output
// and error a terminal nobody reads, standard error a full pipe that iperf3 floods. SIGTERM ends
// the client as the signal ends a process and the server with status 1, within a second, and
// nothing iperf3 started is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/server_harness.hpp"
#include "support/proc.hpp"
#include "support/process.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The read end of a pipe of one page that holds a page already: a blocking write to its write
// end waits until someone reads, which nobody does.
class FullPipe {
 public:
  FullPipe() {
    EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0);
    const int size = ::fcntl(ends_[1], F_SETPIPE_SZ, 4096);
    EXPECT_GT(size, 0);
    const std::string page(static_cast<std::size_t>(size), 'p');
    EXPECT_EQ(::write(ends_[1], page.data(), page.size()), size);
  }
  ~FullPipe() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;

  [[nodiscard]] int write_end() const { return ends_[1]; }

 private:
  int ends_[2] = {-1, -1};
};

// A pseudo-terminal whose master side nobody reads, filled until it takes nothing more; its slave
// side, opened blocking, is for the program.
class FullTerminal {
 public:
  FullTerminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    const std::string path = ::ptsname(master_);
    slave_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave_, 0);
    // Filled through an open file of its own, so that the program's stays blocking; until a pause
    // frees no more room, since the terminal moves what it holds on to the master side's buffer
    // a moment later.
    const int filler = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const std::string block(4096, 't');
    bool took = true;
    for (int round = 0; took && round < 100; ++round) {
      took = false;
      while (::write(filler, block.data(), block.size()) > 0) took = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(took) << "the terminal never filled";
    ::close(filler);
  }
  ~FullTerminal() {
    ::close(slave_);
    ::close(master_);
  }
  FullTerminal(const FullTerminal&) = delete;
  FullTerminal& operator=(const FullTerminal&) = delete;

  [[nodiscard]] int slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sends SIGTERM to `session` and returns how it ended; `seconds` is how long that took.
int terminate(Session& session, double& seconds) {
  const auto signalled = Clock::now();
  session.signal(SIGTERM);
  const int status = session.wait(10);
  seconds = seconds_since(signalled);
  return status;
}

// Where a program's standard output and error go in a case.
struct Streams {
  std::string name;
  bool stdout_pipe_full = false;
  bool terminal = false;
};

const std::vector<Streams> kStuckStreams = {
    {.name = "stdout a full pipe", .stdout_pipe_full = true},
    {.name = "stdout and stderr a full terminal", .terminal = true},
};

// `options` with the case's descriptors in place of the pipes.
ProcessOptions with_streams(ProcessOptions options, const Streams& streams, const FullPipe& pipe,
                            const FullTerminal& terminal) {
  if (streams.stdout_pipe_full) options.stdout_fd = pipe.write_end();
  if (streams.terminal) {
    options.stdout_fd = terminal.slave();
    options.stderr_fd = terminal.slave();
  }
  return options;
}

// ---------------------------------------------------------------------------------------------
// The client: its run is over, and the result (or its heading) waits for a reader.

TEST(ClientStuckOutput, SigtermEndsAClientWhoseOutputTakesNothing) {
  for (const Streams& streams : kStuckStreams) {
    SCOPED_TRACE(streams.name);
    TempDir dir;
    const std::string args = dir.file("args");
    FullPipe pipe;
    FullTerminal terminal;
    ProcessOptions options{
        .env = {"PATH=" + source_path("tests/fixtures/fake-iperf3") + ":/usr/bin:/bin",
                "FAKE_IPERF3_ARGS=" + args,
                "FAKE_IPERF3_OUTPUT=" + fixture("iperf3/client-reverse.json")}};
    std::vector<std::string> argv = tool_command();
    argv.insert(argv.end(), {"network", "client", "-H", "127.0.0.1", "-p", "600", "-d", "1"});
    Session client(argv, with_streams(std::move(options), streams, pipe, terminal));
    // iperf3 has started and ended: what is left is the client's output.
    ASSERT_TRUE(eventually([&] {
      return std::filesystem::exists(args) && children_of(client.pid()).empty();
    })) << client.err();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(is_running(client.pid())) << "the client's output took it all: " << client.err();
    double seconds = 0;
    EXPECT_EQ(terminate(client, seconds), 128 + SIGTERM) << client.err();
    EXPECT_LT(seconds, 1.0);
  }
}

// ---------------------------------------------------------------------------------------------
// The server: the port, a result, or what iperf3 writes to standard error waits for a reader.

class ServerStuckOutput : public ServerTest {};

TEST_F(ServerStuckOutput, SigtermEndsAServerWhoseOutputTakesNothing) {
  NumberedReports reports;
  const std::string file = dir_.write("reports.json", reports.reports(0, 50));
  for (const Streams& streams : kStuckStreams) {
    SCOPED_TRACE(streams.name);
    const std::string pids = dir_.file("pids");
    std::filesystem::remove(pids);
    FullPipe pipe;
    FullTerminal terminal;
    Session session =
        server({}, with_streams(fake("write " + file + "\nsleep 20\n"), streams, pipe, terminal));
    // iperf3 has started, and what the server has to say waits.
    ASSERT_TRUE(eventually([&] { return !fake_pids().empty(); })) << session.err();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(is_running(session.pid())) << session.err();
    double seconds = 0;
    EXPECT_EQ(terminate(session, seconds), 1) << session.err();
    EXPECT_LT(seconds, 1.0);
    for (const pid_t pid : fake_pids()) EXPECT_TRUE(wait_ended(pid)) << "fake iperf3 " << pid;
  }
}

TEST_F(ServerStuckOutput, SigtermEndsAServerWhileIperf3FloodsAFullStandardError) {
  // iperf3 writes far more to standard error than the pipe holds; nobody reads it.
  std::string script;
  const std::string line = "stderr " + std::string(1000, 'e') + "\\n\n";
  for (int i = 0; i < 300; ++i) script += line;
  script += "sleep 20\n";
  FullPipe pipe;
  ProcessOptions options = fake(script);
  options.stderr_fd = pipe.write_end();
  Session session = server({}, std::move(options));
  const int port = read_port(session);
  ASSERT_GT(port, 0);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(is_running(session.pid()));
  double seconds = 0;
  EXPECT_EQ(terminate(session, seconds), 1);
  EXPECT_LT(seconds, 1.0);
  EXPECT_EQ(session.out(), std::to_string(port));
}

}  // namespace
}  // namespace orvo::testing
