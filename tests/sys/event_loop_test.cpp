// The event loop, the output queue and a process's output on the loop: what they wait for, in what
// order they hand events on, and how a child's end and its group's leftovers are handled.
#include "sys/event_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sys/output_queue.hpp"
#include "sys/process.hpp"
#include "sys/signals.hpp"
#include "sys_test_support.hpp"

namespace orvo::sys {
namespace {

using Clock = EventLoop::Clock;
using testing::TempDir;

TEST(EventLoop, HandsOnReadyDescriptorsAndTimersAndReturnsWhenNothingIsLeft) {
  EventLoop loop;
  Pipe pipe = make_pipe().value();
  ASSERT_TRUE(write_all(pipe.write, "ab"));
  std::vector<std::string> seen;
  const EventLoop::Id id = loop.watch(pipe.read.get(), POLLIN, [&](short revents) {
    EXPECT_TRUE(revents & POLLIN);
    char byte = 0;
    ASSERT_EQ(::read(pipe.read.get(), &byte, 1), 1);
    seen.emplace_back(1, byte);
    if (byte == 'b') loop.unwatch(id);
  });
  (void)loop.add_timer(Clock::now() + std::chrono::milliseconds(20),
                       [&] { seen.emplace_back("timer"); });
  const EventLoop::Id cancelled =
      loop.add_timer(Clock::now() + std::chrono::milliseconds(10), [&] { seen.emplace_back("x"); });
  loop.cancel(cancelled);
  ASSERT_TRUE(loop.run());  // returns: no watch asks for anything and no timer is left
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "timer"}));
}

TEST(EventLoop, ATimerFiresThoughADescriptorIsAlwaysReady) {
  EventLoop loop;
  const Fd null = open_fd("/dev/null", O_RDONLY).value();
  int reads = 0;
  (void)loop.watch(null.get(), POLLIN, [&](short) { ++reads; });
  bool fired = false;
  (void)loop.add_timer(Clock::now() + std::chrono::milliseconds(30), [&] {
    fired = true;
    loop.stop();
  });
  ASSERT_TRUE(loop.run());
  EXPECT_TRUE(fired);
  EXPECT_GT(reads, 0);
}

TEST(EventLoop, ASignalfdWakesIt) {
  testing::ScopedBlockedSignals blocked({SIGUSR1});
  const Fd signals = open_signal_fd({SIGUSR1}).value();
  EventLoop loop;
  int taken = 0;
  (void)loop.watch(signals.get(), POLLIN, [&](short) {
    taken = read_signal(signals).value_or(-1);
    loop.stop();
  });
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  ASSERT_TRUE(loop.run());
  EXPECT_EQ(taken, SIGUSR1);
  EXPECT_EQ(read_signal(signals).value_or(-1), 0);  // none pending any more
}

TEST(EventLoop, AStaleIdLeavesTheRegistrationThatTookItsPlaceAlone) {
  // Each stale id belongs to a registration that is gone (removed, cancelled or fired) and whose
  // place a newer one took; using it must not touch the newer one.
  EventLoop loop;
  Pipe pipe = make_pipe().value();
  ASSERT_TRUE(write_all(pipe.write, "x"));
  const auto soon = [] { return Clock::now() + std::chrono::milliseconds(5); };
  std::vector<std::string> seen;

  const EventLoop::Id removed = loop.watch(pipe.read.get(), POLLIN, [](short) {});
  loop.unwatch(removed);
  (void)loop.watch(pipe.read.get(), POLLIN, [&](short) {
    seen.emplace_back("watch");
    char byte = 0;
    ASSERT_EQ(::read(pipe.read.get(), &byte, 1), 1);
    loop.stop();
  });
  loop.unwatch(removed);
  loop.set_events(removed, 0);

  const EventLoop::Id cancelled = loop.add_timer(soon(), [] {});
  loop.cancel(cancelled);
  (void)loop.add_timer(soon(), [&] {
    seen.emplace_back("after cancelled");
    loop.stop();
  });
  loop.cancel(cancelled);
  ASSERT_TRUE(loop.run());  // the watch
  ASSERT_TRUE(loop.run());  // the timer
  EXPECT_EQ(seen, (std::vector<std::string>{"watch", "after cancelled"}));

  std::optional<EventLoop::Id> fired;
  fired = loop.add_timer(soon(), [&] {
    // As a handler that keeps its timer's id: it has fired, and the next timer takes its slot.
    (void)loop.add_timer(soon(), [&] {
      seen.emplace_back("after fired");
      loop.stop();
    });
    loop.cancel(*fired);
  });
  ASSERT_TRUE(loop.run());
  EXPECT_EQ(seen.back(), "after fired");

  // No id is 0, so that an id member that starts at 0 names nothing.
  (void)loop.add_timer(soon(), [&] {
    seen.emplace_back("after 0");
    loop.stop();
  });
  loop.cancel(0);
  ASSERT_TRUE(loop.run());
  EXPECT_EQ(seen.back(), "after 0");
}

TEST(OutputQueue, WaitsOnAFullNonBlockingPipeAndLosesNothing) {
  Pipe pipe = make_pipe().value();
  ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK), 0);
  OutputQueue queue(pipe.write.get());
  std::string all;
  for (int i = 0; i < 40; ++i) {
    std::string piece(4000, static_cast<char>('a' + i % 26));
    all += piece;
    queue.push(std::move(piece), "failed to write result");
  }
  ASSERT_TRUE(queue.write_ready());
  EXPECT_FALSE(queue.empty());  // the pipe (64 KiB) is full, and nothing blocked
  std::string got;
  std::array<char, 65536> buffer{};
  for (int round = 0; round < 1000 && (!queue.empty() || got.size() < all.size()); ++round) {
    const ssize_t count = ::read(pipe.read.get(), buffer.data(), buffer.size());
    if (count > 0) got.append(buffer.data(), static_cast<std::size_t>(count));
    ASSERT_TRUE(queue.write_ready());
  }
  EXPECT_EQ(got, all);
}

TEST(OutputQueue, AFailedWriteNamesItsPiece) {
  Pipe pipe = make_pipe().value();
  pipe.read.reset();
  testing::ScopedSignalHandler ignore(SIGPIPE, SIG_IGN);
  OutputQueue queue(pipe.write.get());
  queue.push("1234", "failed to write port");
  const Expected<void> written = queue.write_ready();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "failed to write port: write: broken pipe");
}

struct Watched {
  std::string output;
  std::optional<Expected<void>> done;
  std::optional<Expected<ExitStatus>> status;
};

TEST(Process, ReadsToTheEndAndEndsTheGroupAfterTheGraceWhenADescendantHoldsTheOutput) {
  testing::ScopedBlockedSignals blocked({SIGCHLD});
  TempDir dir;
  const std::string pid_file = dir.file("holder");
  struct Case {
    std::string name;
    std::string script;
    bool holder;
  };
  const Case cases[] = {
      {"ends with its output", "echo out", false},
      {"leaves a process holding it", "echo out; sleep 20 & echo $! > " + pid_file, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe = make_pipe().value();
    const std::vector<std::string> argv = {"/bin/sh", "-c", c.script};
    EventLoop loop;
    Watched watched;
    auto output = Process::start(
        loop, argv.front(), argv, {.output = std::move(pipe), .errors = std::nullopt},
        {.on_output = [&](std::string_view bytes) { watched.output += bytes; },
         .on_end =
             [&](ProcessEnd end) {
               watched.done = std::move(end.output);
               watched.status = std::move(end.status);
               loop.stop();
             },
         .on_errors = {},
         .kept_error_bytes = 0,
         .errors_held = false});
    ASSERT_TRUE(output) << output.error().message();
    const auto started = Clock::now();
    ASSERT_TRUE(loop.run());
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_TRUE(watched.done.has_value());
    EXPECT_TRUE(*watched.done);
    EXPECT_EQ(watched.output, "out\n");
    ASSERT_TRUE(watched.status.has_value());
    EXPECT_TRUE(watched.status->value().success());
    if (c.holder) {
      EXPECT_GE(seconds, 0.9);
      EXPECT_LT(seconds, 5.0);
      pid_t holder = 0;
      std::ifstream(pid_file) >> holder;
      ASSERT_GT(holder, 0);
      // Killed with the group; reparented to init (this test is no subreaper), which reaps it.
      bool gone = false;
      for (int tries = 0; tries < 400 && !gone; ++tries) {
        gone = ::kill(holder, 0) == -1;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(gone) << "the holder " << holder << " runs on";
    } else {
      EXPECT_LT(seconds, 0.9);
    }
  }
}

}  // namespace
}  // namespace orvo::sys
