// The signal intake: what it serves, what it leaves ignored, what it puts back, and the end of
// every descendant as the subreaper.
#include "sys/signal_intake.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sys/child.hpp"
#include "sys/descendants.hpp"
#include "sys_test_support.hpp"

namespace orvo::sys {
namespace {

using testing::ScopedSignalHandler;
using testing::TempDir;

std::set<int> blocked_of(std::initializer_list<int> signals) {
  sigset_t mask;
  sigemptyset(&mask);
  EXPECT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  std::set<int> blocked;
  for (const int signal : signals) {
    if (sigismember(&mask, signal) == 1) blocked.insert(signal);
  }
  return blocked;
}

bool at_default(int signal) {
  struct sigaction current{};
  EXPECT_EQ(::sigaction(signal, nullptr, &current), 0);
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

TEST(SignalIntake, ServesWhatTheParentLeftAtItsDefaultAndPutsEverythingBack) {
  struct Case {
    std::string name;
    std::vector<int> ignored;  // by "the parent", before the intake is taken
    std::set<int> served;
  };
  const Case cases[] = {
      {"none ignored", {}, {SIGINT, SIGTERM}},
      {"SIGINT ignored", {SIGINT}, {SIGTERM}},
      {"SIGTERM ignored", {SIGTERM}, {SIGINT}},
      {"both ignored", {SIGINT, SIGTERM}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SIGCHLD ignored too: the kernel would then reap children unseen, so the intake resets it.
    ScopedSignalHandler child_ignored(SIGCHLD, SIG_IGN);
    // The others at their default, even where this test runs with SIGINT ignored.
    const auto handler = [&](int signal) {
      return std::find(c.ignored.begin(), c.ignored.end(), signal) != c.ignored.end() ? SIG_IGN
                                                                                      : SIG_DFL;
    };
    ScopedSignalHandler interrupt(SIGINT, handler(SIGINT));
    ScopedSignalHandler terminate(SIGTERM, handler(SIGTERM));
    const std::set<int> blocked_before = blocked_of({SIGINT, SIGTERM, SIGCHLD});
    ASSERT_TRUE(blocked_before.empty());
    {
      Expected<SignalIntake> intake = SignalIntake::take();
      ASSERT_TRUE(intake) << intake.error().message();
      std::set<int> served;
      for (const int signal : {SIGINT, SIGTERM}) {
        if (intake->serves(signal)) served.insert(signal);
      }
      EXPECT_EQ(served, c.served);
      std::set<int> blocked = c.served;
      blocked.insert(SIGCHLD);
      EXPECT_EQ(blocked_of({SIGINT, SIGTERM, SIGCHLD}), blocked);
      EXPECT_TRUE(at_default(SIGCHLD));
      const Expected<int> fd = intake->fd();
      ASSERT_TRUE(fd);
      EXPECT_EQ(*fd >= 0, !c.served.empty());

      // Both sent: an ignored one is dropped, a served one waits to be taken.
      for (const int signal : {SIGINT, SIGTERM}) ASSERT_EQ(::kill(::getpid(), signal), 0);
      std::set<int> taken;
      for (int round = 0; round < 4; ++round) {
        const int signal = intake->take_pending().value_or(-1);
        if (signal > 0) taken.insert(signal);
      }
      EXPECT_EQ(taken, c.served);
      EXPECT_EQ(intake->taken() != 0, !c.served.empty());
      EXPECT_EQ(intake->take_pending().value_or(-1), 0);  // none pending any more
    }
    EXPECT_EQ(blocked_of({SIGINT, SIGTERM, SIGCHLD}), blocked_before);
    EXPECT_FALSE(at_default(SIGCHLD));  // ignored again, as it was
  }
}

TEST(SignalIntake, ServesSighupWhenAskedUnlessTheParentLeftItIgnored) {
  struct Case {
    std::string name;
    bool hangup;
    bool ignored;  // by "the parent", as nohup leaves it
    bool served;
  };
  const Case cases[] = {
      {"not asked", false, false, false},
      {"asked", true, false, true},
      {"asked, left ignored", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSignalHandler hangup(SIGHUP, c.ignored ? SIG_IGN : SIG_DFL);
    Expected<SignalIntake> intake = SignalIntake::take({.hangup = c.hangup});
    ASSERT_TRUE(intake) << intake.error().message();
    EXPECT_EQ(intake->serves(SIGHUP), c.served);
    EXPECT_EQ(blocked_of({SIGHUP}).size(), c.served ? 1U : 0U);
    // Sent where it is served or dropped; at its default it would end this test.
    if (!c.served && !c.ignored) continue;
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    EXPECT_EQ(intake->take_pending().value_or(-1), c.served ? SIGHUP : 0);
  }
  EXPECT_TRUE(blocked_of({SIGHUP}).empty());
}

TEST(SignalIntake, ASignalThatComesAfterTheRunDoesNotEndTheProcessAsTheMaskIsPutBack) {
  {
    Expected<SignalIntake> intake = SignalIntake::take();
    ASSERT_TRUE(intake) << intake.error().message();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  }
  // Still here: the pending SIGTERM was taken before SIGTERM was unblocked.
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGTERM), 0);
  EXPECT_TRUE(blocked_of({SIGTERM}).empty());
}

// The pid written to `path`, waiting up to 10 s for it.
pid_t pid_in(const std::string& path) {
  pid_t pid = 0;
  for (int tries = 0; tries < 2000 && pid <= 0; ++tries) {
    std::ifstream(path) >> pid;
    if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pid;
}

TEST(SignalIntake, AsTheSubreaperItEndsEveryDescendantAtItsEnd) {
  // A child whose own child left the group (setsid) and started one more that left too: killing
  // the child's group reaches neither. Killing the one that left hands its child to us.
  TempDir dir;
  const std::string first = dir.file("first");
  const std::string second = dir.file("second");
  const std::string script = "setsid sh -c 'setsid sh -c \"echo \\$\\$ > " + second +
                             "; exec sleep 300\" & exec sleep 300' & echo $! > " + first +
                             "; exec sleep 300";
  pid_t left = 0;
  pid_t left_again = 0;
  {
    Expected<SignalIntake> intake = SignalIntake::take({.subreaper = true});
    ASSERT_TRUE(intake) << intake.error().message();
    {
      const std::vector<std::string> argv = {"/bin/sh", "-c", script};
      Child child = spawn(argv.front(), argv).value();
      left = pid_in(first);
      left_again = pid_in(second);
      ASSERT_GT(left, 0);
      ASSERT_GT(left_again, 0);
    }  // the child's group is killed and reaped; what left it runs on, ours now or soon
    EXPECT_EQ(::kill(left, 0), 0) << "gone with the group: nothing left to show";
  }
  for (const pid_t pid : {left, left_again}) {
    EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << pid << " outlived the intake";
    if (::kill(pid, 0) == 0) (void)::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(own_children().empty());
}

}  // namespace
}  // namespace orvo::sys
