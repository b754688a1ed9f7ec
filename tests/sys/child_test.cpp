// Child processes: how they end, how they start, and that none is left behind.
#include "sys/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sys_test_support.hpp"

namespace orvo::sys {
namespace {

using testing::make_directory;
using testing::read_to_end;
using testing::ScopedBlockedSignals;
using testing::ScopedSignalHandler;
using testing::TempDir;
using testing::write_file_with_mode;

Child start(const std::vector<std::string>& argv, const SpawnOptions& options = {}) {
  auto child = spawn(argv.front(), argv, options);
  EXPECT_TRUE(child.has_value()) << child.error().message();
  return std::move(child).value();  // throws, failing the test, when there is no child
}

ExitStatus finish(Child& child) {
  const auto status = child.wait();
  EXPECT_TRUE(status.has_value()) << status.error().message();
  return status.value_or(ExitStatus::exited(-1));
}

struct Captured {
  std::string output;
  ExitStatus status;
};

// Runs `argv` to its end with its standard output collected.
Captured capture(const std::vector<std::string>& argv) {
  Pipe pipe = make_pipe().value();
  Child child = start(argv, {.stdout_fd = pipe.write.get()});
  pipe.write.reset();
  auto output = read_to_end(pipe.read);
  EXPECT_TRUE(output.has_value()) << output.error().message();
  return {.output = output.value_or(""), .status = finish(child)};
}

Child sh(const std::string& script) { return start({"/bin/sh", "-c", script}); }

// True when this process has no child at all, not even an unreaped one.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(Spawn, ReportsHowTheChildEnded) {
  const struct {
    const char* script;
    ExitStatus status;
    const char* text;
  } cases[] = {
      {"exit 3", ExitStatus::exited(3), "exit status 3"},
      {"kill -TERM $$", ExitStatus::killed_by(SIGTERM, false), "signal: terminated"},
      {"kill -INT $$", ExitStatus::killed_by(SIGINT, false), "signal: interrupt"},
      {"kill -KILL $$", ExitStatus::killed_by(SIGKILL, false), "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Child child = sh(c.script);
    const ExitStatus status = finish(child);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(to_string(status), c.text);
  }
  Child clean = sh("exit 0");
  EXPECT_TRUE(finish(clean).success());
}

TEST(Spawn, ReportsACoreDumpWhenTheSystemWritesOne) {
  TempDir dir;  // a core file, if any, lands here and goes with it
  Child child =
      sh("cd '" + dir.path().string() + "' && ulimit -c unlimited 2>/dev/null; kill -SEGV $$");
  const ExitStatus status = finish(child);
  ASSERT_EQ(status.signal(), SIGSEGV);
  if (!status.core_dumped()) {
    EXPECT_EQ(to_string(status), "signal: segmentation fault");
    GTEST_SKIP() << "this system wrote no core dump (core limit or core_pattern)";
  }
  EXPECT_EQ(to_string(status), "signal: segmentation fault (core dumped)");
}

TEST(Spawn, ExecFailureNamesThePathAndTheReasonAndLeavesNoChild) {
  TempDir dir;
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {write_file_with_mode(dir, "not-executable", "#!/bin/sh\nexit 0\n", 0644),
       "permission denied"},
      {write_file_with_mode(dir, "no-shebang", "this is not a program\n", 0755),
       "exec format error"},
      {dir.file("missing"), "no such file or directory"},
      {make_directory(dir, "a-directory"), "permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto child = spawn(c.path, std::vector<std::string>{"iperf3"});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().message(), "fork/exec " + c.path + ": " + c.reason);
    ASSERT_NE(child.error().cause(), nullptr);
    EXPECT_EQ(child.error().cause()->message(), c.reason);
    EXPECT_TRUE(no_children_left());
  }
}

TEST(Spawn, GivesTheChildNullStdinTheGivenStdoutAndOurStderr) {
  // Our own standard input becomes a pipe for the test, so that a child that inherited it instead
  // of getting /dev/null would show.
  auto stdin_pipe = make_pipe();
  ASSERT_TRUE(stdin_pipe.has_value());
  const Fd saved_stdin(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved_stdin.valid());
  ASSERT_EQ(::dup2(stdin_pipe->read.get(), STDIN_FILENO), STDIN_FILENO);
  std::error_code error;
  const auto our_stdin = std::filesystem::read_symlink("/proc/self/fd/0", error);
  const auto our_stderr = std::filesystem::read_symlink("/proc/self/fd/2", error);
  ASSERT_FALSE(error) << error.message();

  const Captured run =
      capture({"/bin/sh", "-c", "readlink /proc/self/fd/0; readlink /proc/self/fd/2"});
  ASSERT_EQ(::dup2(saved_stdin.get(), STDIN_FILENO), STDIN_FILENO);
  EXPECT_TRUE(our_stdin.string().starts_with("pipe:")) << our_stdin;
  EXPECT_TRUE(run.status.success());
  EXPECT_EQ(run.output, "/dev/null\n" + our_stderr.string() + "\n");
}

TEST(Spawn, GivesTheChildOnlyTheStandardAndInheritableDescriptors) {
  // Descriptors this process holds without close-on-exec reach every child, ours or not; all the
  // others, including those spawn opens for itself, must not.
  std::set<int> expected = testing::inheritable_fds();
  expected.insert({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
  const Captured run = capture({"/bin/ls", "-1", "/proc/self/fd"});
  ASSERT_TRUE(run.status.success());

  std::set<int> extra;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (const int fd = std::stoi(line); !expected.contains(fd)) extra.insert(fd);
  }
  // ls itself holds one: the directory it is listing.
  EXPECT_EQ(extra.size(), 1u) << run.output;
}

// The value of the line "<key>:\t<value>" of /proc/<pid>/status text.
std::string status_field(const std::string& status, const std::string& key) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key + ":\t")) return line.substr(key.size() + 2);
  }
  return "<missing>";
}

void do_nothing(int) {}

TEST(Spawn, ChildStartsWithEmptyMaskAndDefaultDispositionsButSigttou) {
  // The tool itself blocks SIGINT and SIGTERM and ignores SIGPIPE; its children must not be.
  ScopedBlockedSignals blocked({SIGINT, SIGTERM, SIGUSR1});
  ScopedSignalHandler ignore_sigpipe(SIGPIPE, SIG_IGN);
  ScopedSignalHandler ignore_sigquit(SIGQUIT, SIG_IGN);
  ScopedSignalHandler handle_sigusr2(SIGUSR2, do_nothing);
  std::ifstream ours("/proc/thread-self/status");
  const std::string our_status{std::istreambuf_iterator<char>(ours), {}};
  ASSERT_NE(status_field(our_status, "SigBlk"), "0000000000000000");
  ASSERT_NE(status_field(our_status, "SigIgn"), "0000000000000000");

  // cat is the spawned program itself (no shell between), so its status shows what spawn gave it.
  const Captured run = capture({"/bin/cat", "/proc/self/status"});
  ASSERT_TRUE(run.status.success());
  EXPECT_EQ(status_field(run.output, "SigBlk"), "0000000000000000");
  // SIGTTOU alone stays ignored: the child's group is a background one, which a terminal set to
  // `tostop` would otherwise stop at its first write.
  EXPECT_EQ(status_field(run.output, "SigIgn"), "0000000000200000");
  static_assert(SIGTTOU == 22);
}

TEST(Spawn, ChildLeadsAGroupThatEndsWithItsChild) {
  // A shell that starts a process in the background and waits: the Child's end kills both.
  TempDir dir;
  const std::string pid_file = dir.file("background");
  Child child = start({"/bin/sh", "-c", "sleep 30 & echo $! > " + pid_file + "; wait"});
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  pid_t background = 0;
  for (int tries = 0; tries < 500 && background == 0; ++tries) {
    std::ifstream in(pid_file);
    in >> background;
    if (background == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(background, 0);
  EXPECT_EQ(::getpgid(background), child.pid());
  child.end_group();
  EXPECT_EQ(child.wait()->signal(), SIGKILL);
  // Its process has gone: killed, and not left a zombie (it was our child only as its subreaper,
  // which this test is not, so the shell's death handed it to init, which reaps it).
  bool gone = false;
  for (int tries = 0; tries < 500 && !gone; ++tries) {
    gone = ::kill(background, 0) == -1 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone) << "the background process " << background << " outlived the group's end";
}

TEST(Spawn, ChildIsKilledWhenItsParentDies) {
  // As a subreaper this process inherits the orphaned grandchild and can see how it ended.
  struct Subreaper {
    Subreaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } subreaper;
  auto report = make_pipe();
  ASSERT_TRUE(report.has_value());
  const pid_t middle = ::fork();
  ASSERT_NE(middle, -1);
  if (middle == 0) {
    auto sleeper = spawn("/bin/sleep", std::vector<std::string>{"sleep", "30"});
    const pid_t pid = sleeper ? sleeper->pid() : -1;
    [[maybe_unused]] auto written =
        write_all(report->write, std::string_view(reinterpret_cast<const char*>(&pid), sizeof pid));
    ::_exit(0);  // leaves without running ~Child: only the parent-death signal can end the sleep
  }
  report->write.reset();
  pid_t sleeper = -1;
  std::span<char> pid_bytes(reinterpret_cast<char*>(&sleeper), sizeof sleeper);
  const auto got = read_some(report->read, pid_bytes);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(*got, sizeof sleeper);
  ASSERT_GT(sleeper, 0);
  int middle_status = 0;
  ASSERT_EQ(::waitpid(middle, &middle_status, 0), middle);

  // Bounded by the sleep itself: without the signal it exits normally after 30 seconds.
  int sleeper_status = 0;
  ASSERT_EQ(::waitpid(sleeper, &sleeper_status, 0), sleeper);
  EXPECT_TRUE(WIFSIGNALED(sleeper_status) && WTERMSIG(sleeper_status) == SIGKILL)
      << "wait status " << sleeper_status;
}

TEST(Spawn, AChildThatCannotReportItsFailureIsNotTakenForAStartedOne) {
  // With the standard descriptors closed the report pipe is numbered among them, where installing
  // the child's standard output would overwrite it; and with no descriptor allowed above 2 it
  // cannot be moved out of the way. A child that tried would exit unheard, and a report pipe
  // that closes empty reads as a program that runs. So the start must fail, with no child left.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // UBSan's vptr check probes memory through a pipe, and with no descriptor to be had it reports
  // objects as broken that are not.
  GTEST_SKIP() << "the sanitizers cannot run without free file descriptors";
#endif
  auto result = make_pipe();
  ASSERT_TRUE(result.has_value());
  ASSERT_GT(result->write.get(), STDERR_FILENO);
  const pid_t tester = ::fork();
  ASSERT_NE(tester, -1);
  if (tester == 0) {
    // The forked copy may allocate: no other thread runs in this test program meanwhile.
    result->read.reset();
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::close(fd);
    const rlimit three{.rlim_cur = 3, .rlim_max = 3};
    std::string outcome;
    if (::setrlimit(RLIMIT_NOFILE, &three) != 0) {
      outcome = "setrlimit failed";
    } else {
      const auto child = spawn("/bin/true", std::vector<std::string>{"true"});
      outcome = child ? "started, pid " + std::to_string(child->pid())
                      : "failed: " + child.error().message();
      if (no_children_left()) outcome += "; no child left";
    }
    [[maybe_unused]] auto written = write_all(result->write, outcome);
    ::_exit(0);
  }
  result->write.reset();
  const auto outcome = read_to_end(result->read);
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(*outcome, "failed: fork/exec /bin/true: fcntl: invalid argument; no child left");
}

TEST(Child, KillSignalsTheChildAndFailsOnceItIsReaped) {
  Child child = start({"/bin/sleep", "30"});
  ASSERT_TRUE(child.kill(SIGTERM).has_value());
  EXPECT_EQ(finish(child), ExitStatus::killed_by(SIGTERM, false));
  EXPECT_EQ(finish(child), ExitStatus::killed_by(SIGTERM, false)) << "a second wait repeats it";

  const auto late = child.kill(SIGKILL);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "kill: no such process");
}

TEST(Child, HasEndedSeesTheEndBeforeAndAfterTheReap) {
  Child child = start({"/bin/sleep", "30"});
  EXPECT_FALSE(child.has_ended());
  ASSERT_TRUE(child.kill(SIGKILL).has_value());
  // Not reaped yet: the end shows all the same, and the child stays for wait() to reap.
  bool ended = false;
  for (int tries = 0; tries < 2000 && !ended; ++tries) {
    ended = child.has_ended();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ended);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, child.pid()) << "has_ended() reaped it";
  EXPECT_EQ(finish(child), ExitStatus::killed_by(SIGKILL, false));
  EXPECT_TRUE(child.has_ended()) << "still ended once reaped";
}

TEST(Child, DestructionKillsAndReapsAndMovingHandsOwnershipOver) {
  pid_t abandoned = -1;
  {
    Child child = start({"/bin/sleep", "30"});
    abandoned = child.pid();
  }
  EXPECT_EQ(::waitpid(abandoned, nullptr, WNOHANG), -1) << "reaped already";

  Child exits = sh("exit 5");
  Child owner = std::move(exits);
  {
    Child moved_from = std::move(exits);  // empty: its destruction touches nothing
  }
  EXPECT_EQ(finish(owner), ExitStatus::exited(5));

  Child replaced = start({"/bin/sleep", "30"});
  const pid_t replaced_pid = replaced.pid();
  replaced = sh("exit 6");
  EXPECT_EQ(::waitpid(replaced_pid, nullptr, WNOHANG), -1) << "assignment reaped the old child";
  EXPECT_EQ(finish(replaced), ExitStatus::exited(6));
  EXPECT_TRUE(no_children_left());
}

TEST(Spawn, IsSafeFromManyThreadsAndLeavesNoDescriptors) {
  const std::set<int> before = testing::open_fds();
  constexpr int kThreads = 4;
  constexpr int kRunsPerThread = 20;
  std::map<std::string, std::string> mismatches;
  std::mutex mismatches_mutex;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRunsPerThread; ++i) {
          const std::string word = std::to_string(t) + "-" + std::to_string(i);
          const Captured run = capture({"/bin/echo", word});
          if (run.output != word + "\n" || !run.status.success()) {
            const std::scoped_lock lock(mismatches_mutex);
            mismatches[word] = run.output;
          }
        }
      });
    }
  }
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " runs got the wrong output";

  // Failed starts and killed children must give back their descriptors too.
  EXPECT_FALSE(spawn("/nonexistent/orvo", std::vector<std::string>{"x"}).has_value());
  {
    Child killed = start({"/bin/sleep", "30"});
  }
  EXPECT_EQ(testing::open_fds(), before);
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace orvo::sys
