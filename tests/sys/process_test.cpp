// A started process on the loop: its output and standard error, its end reported once, its stop,
// and a teardown that leaves no watch, child or descriptor behind whenever it comes.
#include "sys/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "sys/event_loop.hpp"
#include "sys_test_support.hpp"

namespace orvo::sys {
namespace {

using Clock = EventLoop::Clock;
using testing::TempDir;

// True when this process has no child at all, not even an unreaped one.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Whether `pid` goes within two seconds.
bool goes_soon(pid_t pid) {
  for (int tries = 0; tries < 400; ++tries) {
    if (::kill(pid, 0) == -1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// What a process on the loop came to: its output, what its standard error passed on, its ends.
struct Seen {
  std::string output;
  std::string errors;
  std::vector<ProcessEnd> ends;
};

// A shell running `script` on a loop of the fixture; `errors` says what becomes of its standard
// error: "ours", "keep <bytes>", "pass" or "hold".
class ProcessOnLoop : public ::testing::Test {
 protected:
  ProcessOnLoop() : blocked_({SIGCHLD}) {}

  std::unique_ptr<Process> start(const std::string& script, const std::string& errors = "ours") {
    ProcessPipes pipes{.output = make_pipe().value(), .errors = std::nullopt};
    ProcessHandlers handlers{.on_output = [this](std::string_view bytes) { seen_.output += bytes; },
                             .on_end =
                                 [this](ProcessEnd end) {
                                   seen_.ends.push_back(std::move(end));
                                   loop_.stop();
                                 },
                             .on_errors = {},
                             .kept_error_bytes = 0,
                             .errors_held = false};
    if (errors != "ours") pipes.errors = make_pipe().value();
    if (errors.starts_with("keep ")) {
      handlers.kept_error_bytes = std::stoul(errors.substr(5));
    } else if (errors == "pass" || errors == "hold") {
      handlers.on_errors = [this](std::string_view bytes) { seen_.errors += bytes; };
      handlers.errors_held = errors == "hold";
    }
    const std::vector<std::string> argv = {"/bin/sh", "-c", script};
    auto process = Process::start(loop_, argv.front(), argv, std::move(pipes), std::move(handlers));
    EXPECT_TRUE(process) << process.error().message();
    return process ? std::move(*process) : nullptr;
  }

  // Runs the loop until on_end (or nothing is left to wait for); the seconds it took.
  double run() {
    const auto started = Clock::now();
    EXPECT_TRUE(loop_.run());
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  testing::ScopedBlockedSignals blocked_;
  TempDir dir_;
  EventLoop loop_;
  Seen seen_;
};

TEST_F(ProcessOnLoop, ReportsTheEndOnceWithItsStatusAndEveryByteOfItsOutput) {
  const struct {
    const char* script;
    ExitStatus status;
    const char* output;
  } cases[] = {
      {"echo out", ExitStatus::exited(0), "out\n"},
      {"printf 'a'; printf 'b'; exit 3", ExitStatus::exited(3), "ab"},
      {"echo out; kill -KILL $$", ExitStatus::killed_by(SIGKILL, false), "out\n"},
      // The output closed long before the end: the end waits for the child.
      {"exec >&-; sleep 0.2; exit 4", ExitStatus::exited(4), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    seen_ = {};
    std::unique_ptr<Process> process = start(c.script);
    ASSERT_TRUE(process);
    EXPECT_LT(run(), 0.9);
    ASSERT_EQ(seen_.ends.size(), 1u);
    const ProcessEnd& end = seen_.ends.front();
    ASSERT_TRUE(end.status) << end.status.error().message();
    EXPECT_EQ(*end.status, c.status);
    EXPECT_TRUE(end.output);
    EXPECT_FALSE(end.killed);
    EXPECT_TRUE(process->ended());
    EXPECT_TRUE(process->child_ended());
    EXPECT_EQ(seen_.output, c.output);
  }
  EXPECT_TRUE(no_children_left()) << "the end reaps the child";
}

TEST_F(ProcessOnLoop, GivesAProcessThatHoldsTheOutputAfterTheEndAGraceThenEndsItsGroup) {
  const std::string pid_file = dir_.file("holder");
  std::unique_ptr<Process> process =
      start("echo out; sleep 20 & echo $! > " + pid_file + "; echo late >&2", "keep 100");
  ASSERT_TRUE(process);
  const double seconds = run();
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 5.0);
  ASSERT_EQ(seen_.ends.size(), 1u);
  EXPECT_TRUE(seen_.ends.front().status->success());
  EXPECT_FALSE(seen_.ends.front().killed) << "the grace's kill is not the owner's";
  EXPECT_EQ(seen_.ends.front().kept_errors, "late\n");
  EXPECT_EQ(seen_.output, "out\n");
  pid_t holder = 0;
  std::ifstream(pid_file) >> holder;
  ASSERT_GT(holder, 0);
  // Killed with the group; reparented to init (this test is no subreaper), which reaps it.
  EXPECT_TRUE(goes_soon(holder)) << "the holder " << holder << " runs on";
}

TEST_F(ProcessOnLoop, KeepsTheLastBytesOfItsStandardErrorOrPassesItOn) {
  // 20000 bytes of "x" and then the reason, written in several pieces and, last, after the
  // output has closed: what is kept is the tail, and the end waits for every piece.
  const std::string script =
      "i=0; while [ $i -lt 20 ]; do printf '%01000d' 0 | tr 0 x >&2; i=$((i+1)); done;"
      " echo out; exec >&-; printf '\\nthe reason\\n' >&2; exit 1";
  const std::string all = std::string(20000, 'x') + "\nthe reason\n";
  struct Case {
    std::string errors;
    std::string kept;
    std::string passed;
  };
  const Case cases[] = {
      {"keep 16", all.substr(all.size() - 16), ""},
      {"keep 100000", all, ""},
      {"pass", "", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errors);
    seen_ = {};
    std::unique_ptr<Process> process = start(script, c.errors);
    ASSERT_TRUE(process);
    run();
    ASSERT_EQ(seen_.ends.size(), 1u);
    EXPECT_EQ(*seen_.ends.front().status, ExitStatus::exited(1));
    EXPECT_EQ(seen_.ends.front().kept_errors, c.kept);
    EXPECT_EQ(seen_.errors, c.passed);
    EXPECT_EQ(seen_.output, "out\n");
  }
}

TEST_F(ProcessOnLoop, HeldStandardErrorIsPassedOnlyOnceReleasedBeforeOrAfterTheEnd) {
  for (const bool release_after_end : {false, true}) {
    SCOPED_TRACE(release_after_end ? "released after the end" : "released while it runs");
    seen_ = {};
    const std::string go = dir_.file("go");
    std::filesystem::remove(go);
    std::unique_ptr<Process> process = start(
        "echo first >&2; echo out; while [ ! -e " + go + " ]; do sleep 0.01; done; echo last >&2",
        "hold");
    ASSERT_TRUE(process);
    // A while on the loop: the output is read, the standard error stays in its pipe.
    (void)loop_.add_timer(Clock::now() + std::chrono::milliseconds(300), [&] { loop_.stop(); });
    run();
    EXPECT_EQ(seen_.output, "out\n");
    EXPECT_EQ(seen_.errors, "");
    if (release_after_end) {
      orvo::testing::touch(go);
      run();
      ASSERT_EQ(seen_.ends.size(), 1u);
      EXPECT_EQ(seen_.errors, "") << "held to the end";
      process->release_errors();
      EXPECT_EQ(seen_.errors, "first\nlast\n") << "what the pipe held, at once";
    } else {
      process->release_errors();
      orvo::testing::touch(go);
      run();
      ASSERT_EQ(seen_.ends.size(), 1u);
      EXPECT_EQ(seen_.errors, "first\nlast\n") << "all of it before the end";
    }
  }
}

TEST_F(ProcessOnLoop, AStopIsObeyedOrEndsInTheGroupsKillAfterItsGrace) {
  struct Case {
    std::string name;
    std::string script;
    ExitStatus status;
    bool killed;
    double at_least_s;
  };
  const Case cases[] = {
      {"obeyed", "exec sleep 20", ExitStatus::killed_by(SIGTERM, false), false, 0.0},
      {"not obeyed", "trap '' TERM; sleep 20 & wait; sleep 20",
       ExitStatus::killed_by(SIGKILL, false), true, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_ = {};
    std::unique_ptr<Process> process = start("echo ready; " + c.script);
    ASSERT_TRUE(process);
    // Stopped once it runs, twice: the second stop does nothing more, its grace included.
    (void)loop_.add_timer(Clock::now() + std::chrono::milliseconds(100), [&] {
      process->stop(SIGTERM, std::chrono::milliseconds(300));
      process->stop(SIGTERM, std::chrono::milliseconds(0));
    });
    const double seconds = run();
    ASSERT_EQ(seen_.ends.size(), 1u);
    EXPECT_EQ(*seen_.ends.front().status, c.status);
    EXPECT_EQ(seen_.ends.front().killed, c.killed);
    EXPECT_GE(seconds, 0.1 + c.at_least_s);
    EXPECT_LT(seconds, 5.0);
  }
}

TEST_F(ProcessOnLoop, PausedOutputIsNotReadAndTheEndWaitsForIt) {
  std::unique_ptr<Process> process = start("echo one; echo two >&2; exit 0", "keep 100");
  ASSERT_TRUE(process);
  process->pause_output();
  EXPECT_TRUE(process->output_paused());
  // Long enough for the child to have ended: its end is seen, but the output waits.
  (void)loop_.add_timer(Clock::now() + std::chrono::milliseconds(300), [&] {
    EXPECT_TRUE(process->child_ended());
    EXPECT_EQ(seen_.output, "");
    EXPECT_TRUE(seen_.ends.empty());
    process->resume_output();
  });
  run();
  ASSERT_EQ(seen_.ends.size(), 1u);
  EXPECT_EQ(seen_.output, "one\n");
  EXPECT_EQ(seen_.ends.front().kept_errors, "two\n");
}

TEST_F(ProcessOnLoop, TeardownAtAnyPointLeavesNoWatchNoChildAndNoDescriptor) {
  const std::set<int> before = testing::open_fds();
  const std::string pid_file = dir_.file("member");
  struct Case {
    std::string name;
    bool abandon;  // else destroyed
    bool in_handler;
  };
  const Case cases[] = {
      {"destroyed while it runs", false, false},
      {"abandoned in a handler", true, true},
      {"abandoned while it runs", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_ = {};
    std::filesystem::remove(pid_file);
    std::unique_ptr<Process> process = start(
        "sleep 20 & echo $! > " + pid_file + "; echo started; echo err >&2; wait", "keep 100");
    ASSERT_TRUE(process);
    Process* const raw = process.get();
    (void)loop_.add_timer(Clock::now() + std::chrono::milliseconds(200), [&, raw] {
      if (c.in_handler) {
        raw->abandon();
        EXPECT_TRUE(raw->ended());
      } else {
        loop_.stop();
      }
    });
    run();
    EXPECT_EQ(seen_.output, "started\n");
    pid_t member = 0;
    std::ifstream(pid_file) >> member;
    ASSERT_GT(member, 0);
    if (c.abandon && !c.in_handler) process->abandon();
    if (!c.abandon) process.reset();
    EXPECT_TRUE(seen_.ends.empty()) << "no end after a teardown";
    EXPECT_TRUE(goes_soon(member)) << "the group's member " << member << " runs on";
    EXPECT_TRUE(no_children_left());
    // Nothing of the process is watched any more: the loop has nothing to wait for.
    const auto started = Clock::now();
    EXPECT_TRUE(loop_.run());
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 0.5);
    EXPECT_TRUE(seen_.ends.empty());
    process.reset();
  }
  EXPECT_EQ(testing::open_fds(), before);
}

TEST(Process, FailsToStartAsSpawnDoesAndLeavesNoDescriptor) {
  const std::set<int> before = testing::open_fds();
  EventLoop loop;
  const std::vector<std::string> argv = {"/nonexistent/orvo"};
  auto process = Process::start(loop, argv.front(), argv,
                                {.output = make_pipe().value(), .errors = make_pipe().value()},
                                {.on_output = [](std::string_view) {},
                                 .on_end = [](ProcessEnd) {},
                                 .on_errors = {},
                                 .kept_error_bytes = 10,
                                 .errors_held = false});
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().message(), "fork/exec /nonexistent/orvo: no such file or directory");
  EXPECT_EQ(testing::open_fds(), before);
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace orvo::sys
