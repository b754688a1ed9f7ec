// Faults around orvo-benchmark network client and server, run end to end: iperf3 killed during a
// test or in the middle of a report, an iperf3 that closes its output and runs on, a reader of our
// output that stops reading, too few file descriptors, and signals at each moment of the server's
// start. Each checks the exit status and the output, and that no iperf3 is left running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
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

const std::string kFakeClientDir = source_path("tests/fixtures/fake-iperf3");
const std::string kFakeServerDir = source_path("tests/fixtures/fake-iperf3-server");
const std::string kClientReport = fixture("iperf3/client-reverse.json");
const std::string kClientReportText =
    "Bandwidth:\n   Min/Avg/Max: 17.93/19.72/21.32 Gbps\n   Stdev: 1.71 Gbps\n";
const std::string kDecode = "Error: failed to decode iperf3 output: ";

Session client_session(const std::vector<std::string>& args, ProcessOptions options = {}) {
  std::vector<std::string> argv = {tool_path(), "network", "client"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Session(std::move(argv), std::move(options));
}

// The one child of `parent` once it runs iperf3 and holds at least `sockets` sockets (a control
// connection and a test stream: the test is under way), or -1 when that does not come in time.
pid_t iperf3_child(pid_t parent, std::size_t sockets) {
  pid_t found = -1;
  eventually([&] {
    const std::vector<pid_t> children = children_of(parent);
    if (children.size() == 1 && runs_iperf3(children[0]) && socket_count(children[0]) >= sockets) {
      found = children[0];
    }
    return found > 0;
  });
  return found;
}

// ---------------------------------------------------------------------------------------------
// The client.

// iperf3 serves one test at a time and, after each, closes its listening socket and opens another;
// a client that comes in between is turned away. So each case below has a server of its own.

// The client's faults that hold on how it controls iperf3, run on every kernel.
class ClientFaultsAnyKernel : public OnEveryKernel<::testing::Test> {
 protected:
  [[nodiscard]] std::vector<std::string> client_command(
      const std::vector<std::string>& args) const {
    std::vector<std::string> words = {"network", "client"};
    words.insert(words.end(), args.begin(), args.end());
    return tool(words);
  }
};

INSTANTIATE_TEST_SUITE_P(, ClientFaultsAnyKernel, ::testing::ValuesIn(kernels()), kernel_name);

TEST_P(ClientFaultsAnyKernel, ARealIperf3KilledDuringItsTestFailsTheRun) {
  const std::string run = "Error running client: failed to run iperf3 client: ";
  struct Case {
    int number;
    std::string err;
  };
  const Case cases[] = {
      {SIGKILL, run + "signal: killed\n"},
      // iperf3 catches SIGTERM, reports the interruption in its JSON and exits 1.
      {SIGTERM, run + "exit status 1 (iperf3 error: interrupt - the client has terminated)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.number));
    Iperf3Server server;
    Session client(
        client_command({"-H", "127.0.0.1", "-p", std::to_string(server.port()), "-d", "30"}));
    const pid_t iperf3 = iperf3_child(client.pid(), 2);
    ASSERT_GT(iperf3, 0) << "the client's iperf3 never got its test under way";
    kill(iperf3, c.number);
    EXPECT_EQ(client.wait(), 1);
    EXPECT_EQ(client.out(), "");
    EXPECT_EQ(client.err(), c.err);
  }
}

TEST_P(ClientFaultsAnyKernel, Iperf3EndsWithOurClientWhateverEndsIt) {
  // The client handles no signal: each of these ends it by the default action, and its iperf3,
  // in the middle of a test, goes with it.
  for (const int number : {SIGKILL, SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(number));
    Iperf3Server server;
    // At their default action, as from a terminal, even when the test runs where SIGINT is
    // ignored (a script's background job).
    std::vector<std::string> argv = {"env", "--default-signal=INT,TERM"};
    const std::vector<std::string> run =
        client_command({"-H", "127.0.0.1", "-p", std::to_string(server.port()), "-d", "30"});
    argv.insert(argv.end(), run.begin(), run.end());
    Session client(std::move(argv));
    const pid_t iperf3 = iperf3_child(client.pid(), 2);
    ASSERT_GT(iperf3, 0) << "the client's iperf3 never got its test under way";
    client.signal(number);
    EXPECT_EQ(client.wait(), 128 + number);
    EXPECT_EQ(client.out(), "");
    EXPECT_EQ(client.err(), "");
    EXPECT_TRUE(wait_ended(iperf3)) << "iperf3 " << iperf3 << " outlived the client";
  }
}

// The pid that a fake recorded in `path` once it has (-1 when it does not in time).
pid_t recorded_pid(const std::string& path) {
  pid_t pid = -1;
  eventually([&] {
    std::istringstream(slurp(path)) >> pid;
    return pid > 0;
  });
  return pid;
}

// Whether `pid`, a process that left iperf3's group, has ended; ends it when it has not, so that
// a failed check leaves nothing behind.
bool escapee_ended(pid_t pid) {
  if (wait_ended(pid)) return true;
  kill(pid, SIGKILL);
  return false;
}

TEST_P(ClientFaultsAnyKernel, NothingIperf3StartedOutlivesTheRun) {
  // The fake first starts a process that leaves its group and session (setsid), as a daemonising
  // wrapper does; killing iperf3's group does not reach it. Whether iperf3 has ended by then or
  // still runs, the run ends it. A process that is no descendant of the client stays.
  struct Case {
    std::string name;
    bool interrupted;  // SIGTERM ends the run while iperf3 still runs
  };
  const Case cases[] = {{"iperf3 ended by itself", false}, {"a signal ends the run", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Session bystander({"sleep", "60"});
    ProcessOptions options{.env = {"PATH=" + kFakeClientDir + ":/usr/bin:/bin",
                                   "FAKE_IPERF3_OUTPUT=" + kClientReport,
                                   "FAKE_IPERF3_ESCAPEE=" + dir.file("escapee")}};
    if (c.interrupted) options.env.push_back("FAKE_IPERF3_AWAIT=" + dir.file("never"));
    std::vector<std::string> argv = {"env", "--default-signal=TERM"};
    const std::vector<std::string> run = tool({"network", "client", "-H", "h", "-p", "600"});
    argv.insert(argv.end(), run.begin(), run.end());
    Session client(std::move(argv), std::move(options));
    const pid_t escapee = recorded_pid(dir.file("escapee"));
    ASSERT_GT(escapee, 0) << client.err();
    if (c.interrupted) {
      client.signal(SIGTERM);
      EXPECT_EQ(client.wait(), 128 + SIGTERM);
    } else {
      EXPECT_EQ(client.wait(), 0) << client.err();
    }
    EXPECT_TRUE(escapee_ended(escapee)) << "the process " << escapee << " outlived the run";
    EXPECT_TRUE(is_running(bystander.pid()));
  }
}

TEST(ClientFaults, AnIperf3ThatClosesItsOutputEarlyIsWaitedFor) {
  // The end of the output is not the end of iperf3: how the run went is decided by how iperf3
  // ends, which here comes only after the test has seen both still running.
  TempDir dir;
  const std::string run = "Error running client: failed to run iperf3 client: ";
  struct Case {
    std::string name;
    std::string ending;  // an extra FAKE_IPERF3_* setting
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"then exits 0", "FAKE_IPERF3_EXIT=0", kClientReportText,
       "Network benchmark results for node2:600\n", 0},
      {"then exits 3", "FAKE_IPERF3_EXIT=3", "", run + "exit status 3\n", 1},
      {"then is killed", "FAKE_IPERF3_SIGNAL=KILL", "", run + "signal: killed\n", 1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string closed = dir.file("closed" + std::to_string(++round));
    const std::string go = dir.file("go" + std::to_string(round));
    Session client = client_session(
        {"-H", "node2", "-p", "600"},
        {.env = {"PATH=" + kFakeClientDir + ":/usr/bin:/bin", "FAKE_IPERF3_OUTPUT=" + kClientReport,
                 "FAKE_IPERF3_CLOSED=" + closed, "FAKE_IPERF3_AWAIT=" + go, c.ending}});
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(closed); }));
    EXPECT_TRUE(is_running(client.pid()));
    EXPECT_EQ(children_of(client.pid()).size(), 1u) << "iperf3 is no longer there";
    touch(go);
    EXPECT_EQ(client.wait(), c.status);
    EXPECT_EQ(client.out(), c.out);
    EXPECT_EQ(client.err(), c.err);
  }
}

// ---------------------------------------------------------------------------------------------
// Too few file descriptors, client and server.

TEST(FdLimitFaults, EachStepThatRunsOutOfDescriptorsSaysSo) {
  // Standard input, output and error take three descriptors. Four leaves one free, and the pipe
  // for iperf3's output needs two; on a port given, five runs out inside the start of iperf3, at
  // /dev/null, and six at the pipe that carries a failed exec's reason back. On a port chosen for
  // it, which may be given up, iperf3's standard error takes a pipe of its own first: five runs out
  // there, seven and eight at /dev/null and at the report pipe. Descriptors that the test
  // process may have inherited are closed first, so that the counts hold.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own: UBSan's vptr check probes memory through
  // a pipe, and with none to be had it reports objects as broken that are not.
  GTEST_SKIP() << "the sanitizers cannot run without free file descriptors";
#endif
  TempDir dir;
  const std::string limited =
      "for fd in /proc/$$/fd/*; do fd=${fd##*/}; if (( fd > 2 )); then eval \"exec $fd>&-\"; fi;"
      " done; ulimit -n \"$1\" || exit 99; shift; exec \"$@\"";
  const std::string server_start = "Error starting server: failed to start iperf3 server: ";
  const std::string client_run = "Error running client: failed to run iperf3 client: ";
  const std::vector<std::string> server = {"network", "server", "-n"};
  const std::vector<std::string> given_port = {"network", "server", "-n", "-p", "600"};
  const std::vector<std::string> client = {"network", "client", "-H", "h", "-p", "600"};
  struct Case {
    std::string name;
    int limit;
    std::vector<std::string> args;
    std::string fake_dir;
    std::string err;
  };
  const std::string no_pipe =
      "Error starting server: failed to get stdout pipe: pipe2: too many open files\n";
  const std::string no_null = "/iperf3: open /dev/null: too many open files\n";
  const std::string no_report = "/iperf3: pipe2: too many open files\n";
  const std::string no_stderr_pipe =
      "Error starting server: failed to get stderr pipe: pipe2: too many open files\n";
  const std::vector<Case> cases = {
      {"server, free port", 4, server, kFakeServerDir, no_pipe},
      {"server, given port", 4, {"network", "server", "-p", "600"}, kFakeServerDir, no_pipe},
      {"server, given port, /dev/null", 5, given_port, kFakeServerDir,
       server_start + "fork/exec " + kFakeServerDir + no_null},
      {"server, given port, report pipe", 6, given_port, kFakeServerDir,
       server_start + "fork/exec " + kFakeServerDir + no_report},
      {"server, free port, standard error pipe", 5, server, kFakeServerDir, no_stderr_pipe},
      {"server, free port, /dev/null", 7, server, kFakeServerDir,
       server_start + "fork/exec " + kFakeServerDir + no_null},
      {"server, free port, report pipe", 8, server, kFakeServerDir,
       server_start + "fork/exec " + kFakeServerDir + no_report},
      // The client's signalfd for SIGINT and SIGTERM takes one descriptor before the rest.
      {"client, output pipe", 5, client, kFakeClientDir,
       client_run + "pipe2: too many open files\n"},
      {"client, /dev/null", 6, client, kFakeClientDir,
       client_run + "fork/exec " + kFakeClientDir + no_null},
      {"client, report pipe", 7, client, kFakeClientDir,
       client_run + "fork/exec " + kFakeClientDir + no_report},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"/bin/bash", "-c", limited, "limited", std::to_string(c.limit),
                                     tool_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessOptions options;
    options.env = {"PATH=" + c.fake_dir + ":/usr/bin:/bin", "FAKE_IPERF3_PIDS=" + dir.file("pids"),
                   "FAKE_IPERF3_ARGS=" + dir.file("args")};
    const Outcome got = run_process(argv, options);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("pids"))) << "iperf3 was started";
  EXPECT_FALSE(std::filesystem::exists(dir.file("args"))) << "iperf3 was started";
}

// ---------------------------------------------------------------------------------------------
// The server.

class ServerFaults : public ServerTest {
 protected:
  // The fake that `session` runs, once it has started.
  static pid_t fake_child(const Session& session) {
    pid_t found = -1;
    eventually([&] {
      // The server's iperf3, not the short-lived `iperf3 --help` that asks what it takes.
      for (const pid_t child : children_of(session.pid())) {
        if (command_line(child).find(" -s ") != std::string::npos) found = child;
      }
      return found > 0;
    });
    return found;
  }

  NumberedReports reports_;
};

TEST_F(ServerFaults, Iperf3KilledInTheMiddleOfAReport) {
  // What was whole is printed; the cut report is a decoding failure; iperf3's death is status 1.
  const std::string second = reports_.report(1);
  const std::string written =
      dir_.write("cut.json", reports_.report(0) + second.substr(0, second.size() / 2));
  const std::pair<std::string, std::string> endings[] = {{"KILL", "killed"},
                                                         {"TERM", "terminated"}};
  for (const auto& [name, how] : endings) {
    SCOPED_TRACE(name);
    Session session = server({"-n"}, fake("write " + written + "\nsignal " + name + "\n"));
    EXPECT_EQ(session.wait(), 1);
    EXPECT_EQ(session.out(), NumberedReports::text(0) + kDecode + "unexpected EOF\n");
    EXPECT_EQ(session.err(), "Error running server: iperf3 server ended: signal: " + how + "\n");
  }
}

// The server's faults that hold on how it controls iperf3, run on every kernel.
class ServerFaultsAnyKernel : public OnEveryKernel<ServerFaults> {};

INSTANTIATE_TEST_SUITE_P(, ServerFaultsAnyKernel, ::testing::ValuesIn(kernels()), kernel_name);

TEST_P(ServerFaultsAnyKernel, NothingIperf3StartedOutlivesTheServer) {
  // As for the client: a process that iperf3 starts and that leaves its group and session ends
  // with the server, whether iperf3 ended by itself first or a signal ends serving.
  struct Case {
    std::string name;
    bool interrupted;
  };
  const Case cases[] = {{"iperf3 ended by itself", false}, {"a signal ends serving", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string escapee_file = dir_.file("escapee" + std::to_string(c.interrupted));
    std::string script =
        "escape " + escapee_file + "\nwrite " + dir_.write("one.json", reports_.report(0)) + "\n";
    if (c.interrupted) script += "await " + dir_.file("never") + "\n";
    Session session(tool({"network", "server", "-n"}), fake(script));
    ASSERT_TRUE(session.read_until("Jitter: 0.00 ms\n")) << session.err();
    const pid_t escapee = recorded_pid(escapee_file);
    ASSERT_GT(escapee, 0);
    if (c.interrupted) session.signal(SIGTERM);
    EXPECT_EQ(session.wait(), c.interrupted ? 1 : 0) << session.err();
    EXPECT_EQ(session.out(), NumberedReports::text(0));
    EXPECT_TRUE(escapee_ended(escapee)) << "the process " << escapee << " outlived the server";
  }
}

TEST_P(ServerFaultsAnyKernel, ARealIperf3KilledDuringATestEndsTheServer) {
  // iperf3 writes a test's report only as the test ends, so a kill during the test leaves
  // nothing to print but the port. The client, cut off, fails in its own words.
  Session session(tool({"network", "server"}));
  ASSERT_TRUE(session.read_until([](const std::string& out) { return !out.empty(); }));
  const std::string port = session.out();
  const pid_t served_by = fake_child(session);
  Session client(tool({"network", "client", "-H", "127.0.0.1", "-p", port, "-d", "30"}));
  ASSERT_GT(iperf3_child(client.pid(), 2), 0) << "the client's test never got under way";
  ASSERT_TRUE(runs_iperf3(served_by));
  kill(served_by, SIGKILL);
  EXPECT_EQ(session.wait(), 1);
  EXPECT_EQ(session.out(), port);
  EXPECT_EQ(session.err(), "Error running server: iperf3 server ended: signal: killed\n");

  EXPECT_EQ(client.wait(), 1);
  const std::string header = "Network benchmark results for 127.0.0.1:" + port + "\n";
  const bool reported = client.out().starts_with("Error: iperf3 error: ") &&
                        client.out().ends_with("\n") && client.err() == header;
  const std::string run_failure = "Error running client: failed to run iperf3 client: ";
  const bool failed = client.out().empty() && client.err().starts_with(run_failure);
  EXPECT_TRUE(reported || failed) << "out: " << client.out() << "\nerr: " << client.err();
}

TEST_F(ServerFaults, AnIperf3ThatClosesItsOutputEarlyIsStillServedToItsEnd) {
  // Once iperf3's output ends, the server closes its end of it; it still waits for iperf3 and ends
  // as iperf3 does, or on a signal.
  const std::string reports = dir_.write("two.json", reports_.reports(0, 2));
  const std::string printed_text = NumberedReports::texts(0, 2);
  struct Case {
    std::string name;
    std::string exit_step;  // what the fake does when the test lets it go on
    int number;             // or the signal the test sends instead
    int status;
  };
  const Case cases[] = {
      {"iperf3 then ends well", "exit 0", 0, 0},
      {"iperf3 then fails", "exit 3", 0, 1},
      {"SIGTERM", "", SIGTERM, 1},
      {"SIGINT", "", SIGINT, 1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string closing = dir_.file("close" + std::to_string(++round));
    const std::string ending = dir_.file("end" + std::to_string(round));
    Session session =
        server({"-n"}, fake("write " + reports + "\nawait " + closing + "\nclose\nawait " + ending +
                                "\n" + c.exit_step + "\n",
                            {"FAKE_IPERF3_KEEP_ON=1"}));
    ASSERT_TRUE(printed(session, printed_text));
    const std::size_t serving_fds = fd_count(session.pid());
    touch(closing);
    EXPECT_TRUE(eventually([&] { return fd_count(session.pid()) < serving_fds; }))
        << "iperf3's output is still open: " << fd_count(session.pid()) << " fds";
    EXPECT_TRUE(is_running(session.pid()));
    if (c.number != 0) {
      session.signal(c.number);
    } else {
      touch(ending);
    }
    EXPECT_EQ(session.wait(), c.status);
    EXPECT_EQ(session.out(), printed_text);
    // Only iperf3's own failure is named; after a signal nothing more is printed.
    EXPECT_EQ(session.err(), c.exit_step == "exit 3"
                                 ? "Error running server: iperf3 server ended: exit status 3\n"
                                 : "");
  }
}

// Enough reports that the results fill every buffer between the fake and a reader that does not
// read: our standard output's pipe, the result waiting to be written, and iperf3's pipe.
constexpr std::size_t kStalledReports = 1000;

class StalledReader : public ServerFaults {
 protected:
  // The server on kStalledReports reports, then the fake's steps `after`.
  Session start(const std::string& after) {
    const std::string reports = dir_.write("many.json", reports_.reports(0, kStalledReports));
    return server({"-n"}, fake("write " + reports + "\n" + after, {"FAKE_IPERF3_KEEP_ON=1"}));
  }

  // Reading nothing, waits until the server waits for our full pipe to take more (in its poll,
  // where signals still reach it) and iperf3 in turn blocks on its own pipe.
  static ::testing::AssertionResult stalled(const Session& session) {
    const pid_t iperf3 = fake_child(session);
    if (!eventually([&] {
          return some_thread_waits_in(session.pid(), "poll") &&
                 some_thread_waits_in(iperf3, "pipe_write");
        })) {
      return ::testing::AssertionFailure() << "the server and iperf3 never blocked on their output";
    }
    if (!is_running(session.pid())) return ::testing::AssertionFailure() << "the server ended";
    return ::testing::AssertionSuccess();
  }

  const std::string all_ = NumberedReports::texts(0, kStalledReports);
};

TEST_F(StalledReader, LosesNothingAndEverythingArrivesInOrderOnceItReadsAgain) {
  const std::string go = dir_.file("go");
  Session session = start("await " + go + "\nexit 0\n");
  ASSERT_TRUE(stalled(session));
  EXPECT_TRUE(printed(session, all_));
  touch(go);
  EXPECT_EQ(session.wait(), 0);
  EXPECT_TRUE(same_text(session.out(), all_));
  EXPECT_EQ(session.err(), "");
}

TEST_F(StalledReader, ASignalWhileResultsArePrintedStillEndsTheServer) {
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(number));
    Session session = start("await " + dir_.file("never") + "\n");
    ASSERT_TRUE(stalled(session));
    session.signal(number);
    EXPECT_EQ(session.wait(), 1);
    // What reached the pipe before the signal is there, whole or cut, but in order.
    EXPECT_FALSE(session.out().empty());
    EXPECT_LT(session.out().size(), all_.size());
    EXPECT_TRUE(same_text(session.out(), all_.substr(0, session.out().size())));
    EXPECT_EQ(session.err(), "");
  }
}

// ---------------------------------------------------------------------------------------------
// Signals at each moment of the server's start.

// The server under ptrace, stopped at one system call of its start, sent a signal there and let
// go: a way to hold a moment that lasts microseconds.
class TracedServer {
 public:
  enum class Moment {
    kPortSearch,     // the first socket() call: looking for a free port, nothing started yet
    kIperf3Started,  // the read that learns iperf3's exec succeeded, before signals are taken
  };

  struct Result {
    Outcome outcome;
    bool reached = false;  // the moment came, and the signal was sent there
    pid_t child = -1;      // the iperf3 forked by then, if any
  };

  static Result signal_at(Moment moment, int number, const std::vector<std::string>& env,
                          const std::vector<std::string>& args);
};

bool forks(std::uint64_t nr) {
  return nr == SYS_clone || nr == SYS_fork || nr == SYS_vfork
#ifdef SYS_clone3
         || nr == SYS_clone3
#endif
      ;
}

// Steps the traced `pid` from system call to system call until `moment`, then sends `number` and
// detaches. Signals meant for the program pass through; the walk is bounded in steps.
void walk_to(pid_t pid, TracedServer::Moment moment, int number, TracedServer::Result& result) {
  constexpr int kMaxStops = 200000;
  int deliver = 0;
  std::uint64_t entered = 0;
  for (int stop = 0; stop < kMaxStops; ++stop) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) return;
    deliver = 0;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return;
    const int signal = WSTOPSIG(status);
    if (signal != (SIGTRAP | 0x80)) {
      if (signal != SIGTRAP) deliver = signal;
      continue;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) return;
    bool here = false;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      entered = info.entry.nr;
      here = moment == TracedServer::Moment::kPortSearch && entered == SYS_socket;
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
      if (forks(entered) && info.exit.rval > 0 && result.child < 0) {
        result.child = static_cast<pid_t>(info.exit.rval);
      }
      here = moment == TracedServer::Moment::kIperf3Started && result.child > 0 &&
             entered == SYS_read && info.exit.rval == 0;
    }
    if (here) {
      // Pending while the program is stopped; delivered as it returns from this call.
      kill(pid, number);
      ptrace(PTRACE_DETACH, pid, nullptr, 0);
      result.reached = true;
      return;
    }
  }
}

TracedServer::Result TracedServer::signal_at(Moment moment, int number,
                                             const std::vector<std::string>& env,
                                             const std::vector<std::string>& args) {
  Result result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return result;
  }
  std::vector<std::string> argv = {tool_path(), "network", "server"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = merged_environment(env);
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> envp_pointers = pointers(envp);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

  const pid_t pid = fork();
  if (pid == 0) {
    // Between fork and exec: async-signal-safe calls only. The two signals start at their default
    // action, as from a terminal, even when this test runs as a script's background job, which
    // ignores SIGINT: an ignored signal is dropped while the server does not block it yet.
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGINT, &default_action, nullptr);
    sigaction(SIGTERM, &default_action, nullptr);
    dup2(null_fd, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    execve(argv_pointers[0], argv_pointers.data(), envp_pointers.data());
    _exit(127);
  }
  close(null_fd);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  int status = 0;
  // The exec stops the traced program before its first instruction.
  if (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status) &&
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) == 0) {
    walk_to(pid, moment, number, result);
  }
  if (!result.reached) ptrace(PTRACE_DETACH, pid, nullptr, 0);
  Session traced = Session::adopt(pid, out_pipe[0], err_pipe[0]);
  if (!traced.read_to_end(30)) ADD_FAILURE() << "output still open after 30 s";
  traced.signal(SIGKILL);  // a no-op for a program that has ended, as it should have
  const int exit_status = traced.wait();
  result.outcome = {.out = traced.out(), .err = traced.err(), .status = exit_status};
  return result;
}

TEST_F(ServerFaults, ASignalAtAnyMomentOfTheStartEndsWithStatusOne) {
  // SIGINT and SIGTERM are the server's from its first moment: before iperf3 runs, or before the
  // signal thread takes them, they wait, pending, and end it with status 1 and nothing printed.
  // An iperf3 forked by then goes with it.
  struct Case {
    std::string name;
    TracedServer::Moment moment;
    bool forked;
  };
  const Case cases[] = {
      {"while looking for a free port", TracedServer::Moment::kPortSearch, false},
      {"once iperf3 runs, before the signal thread runs", TracedServer::Moment::kIperf3Started,
       true},
  };
  for (const Case& c : cases) {
    for (const int number : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(c.name + std::string(", ") + strsignal(number));
      const std::vector<std::string> env = {
          kFakeServerPath, "FAKE_IPERF3_PIDS=" + dir_.file("pids"), "FAKE_IPERF3_LISTEN=never",
          "FAKE_IPERF3_SCRIPT=" + dir_.write("script", "await " + dir_.file("never") + "\n")};
      const TracedServer::Result got = TracedServer::signal_at(c.moment, number, env, {});
      ASSERT_TRUE(got.reached) << "the server never came to that moment; status "
                               << got.outcome.status << ", " << got.outcome.err;
      EXPECT_EQ(got.outcome.status, 1);
      EXPECT_EQ(got.outcome.out, "");
      EXPECT_EQ(got.outcome.err, "");
      EXPECT_EQ(got.child > 0, c.forked);
      if (got.child > 0) {
        EXPECT_TRUE(wait_ended(got.child)) << "iperf3 " << got.child << " outlived the server";
      }
    }
  }
  // Pids of fakes that got as far as running their script are checked as the test ends.
}

TEST_F(ServerFaults, ASignalWhileIperf3StartsKillsItAndEndsWithStatusOne) {
  // iperf3 runs but does not listen yet, so no port has been announced; the signals are taken.
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(number));
    Session session = server({}, fake("await " + dir_.file("never") + "\n",
                                      {"FAKE_IPERF3_LISTEN=never", "FAKE_IPERF3_KEEP_ON=1"}));
    // The start of iperf3 blocks every signal for a moment around its fork, so a blocked mask
    // means the signals are taken only when it is read after iperf3's exec has been seen.
    const pid_t iperf3 = fake_child(session);
    ASSERT_GT(iperf3, 0);
    ASSERT_TRUE(eventually(
        [&] { return runs_iperf3(iperf3) && blocks_signals(session.pid(), {SIGINT, SIGTERM}); }));
    session.signal(number);
    EXPECT_EQ(session.wait(), 1);
    EXPECT_EQ(session.out(), "");
    EXPECT_EQ(session.err(), "");
    EXPECT_TRUE(wait_ended(iperf3)) << "iperf3 " << iperf3 << " outlived the server";
  }
}

TEST_F(ServerFaults, ASignalIgnoredByWhoeverStartedItStaysIgnored) {
  // A shell script's background job starts with SIGINT ignored (nohup leaves SIGHUP so, a trap
  // may leave SIGTERM so): such a signal is not meant for the server, which serves on, as the
  // client does; the other one still ends it with status 1 and nothing more said.
  struct Case {
    std::string name;
    std::string trap;  // what the shell that starts the server sets up
    int ignored;       // 0: none
    int ending;
  };
  const Case cases[] = {
      {"SIGINT ignored", "trap '' INT; trap - TERM", SIGINT, SIGTERM},
      {"SIGTERM ignored", "trap '' TERM; trap - INT", SIGTERM, SIGINT},
      {"neither ignored", "trap - INT TERM", 0, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second report comes only once the test says so, after the ignored signal: its result
    // shows that the server served on past that signal.
    const std::string go = dir_.file("go" + std::to_string(c.ignored));
    ProcessOptions options = fake(
        "write " + dir_.write("one.json", reports_.report(0)) + "\nawait " + go + "\nwrite " +
            dir_.write("two.json", reports_.report(1)) + "\nawait " + dir_.file("never") + "\n",
        {"FAKE_IPERF3_KEEP_ON=1"});
    Session session({"/bin/bash", "-c", c.trap + "; exec \"$@\"", "starter", tool_path(), "network",
                     "server", "-n"},
                    std::move(options));
    ASSERT_TRUE(session.read_until("Jitter: 0.00 ms\n")) << session.err();
    const pid_t iperf3 = fake_child(session);
    std::string out = NumberedReports::text(0);
    if (c.ignored != 0) {
      session.signal(c.ignored);
      touch(go);
      out += NumberedReports::text(1);
      EXPECT_TRUE(printed(session, out)) << strsignal(c.ignored) << " ended the server";
    }
    session.signal(c.ending);
    EXPECT_EQ(session.wait(), 1);
    EXPECT_EQ(session.out(), out);
    EXPECT_EQ(session.err(), "");
    EXPECT_TRUE(wait_ended(iperf3)) << "iperf3 " << iperf3 << " outlived the server";
  }
}

}  // namespace
}  // namespace orvo::testing
