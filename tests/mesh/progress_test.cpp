// A mesh run's progress lines: their words, a line a round to a log, one line rewritten on a
// terminal, and never a wait for a reader that takes nothing.
#include "mesh/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "sys/fd.hpp"
#include "sys/syscall.hpp"

namespace orvo::mesh {
namespace {

using namespace std::chrono_literals;

// Every round here has 8 pairs, so pairs_measured is round * 8 and pairs is rounds * 8. Time left
// is 5.5 s for each round still to come. For example, round_of(1, 3) gives 8 of 24 pairs with 11 s
// left, and round_of(2, 3) gives 16 of 24 with 5.5 s left, which prints as "about 6 s".
RoundProgress round_of(std::size_t round, std::size_t rounds, std::size_t failed = 0) {
  RoundProgress progress{.round = round,
                         .rounds = rounds,
                         .pairs_measured = round * 8,
                         .pairs_failed = failed,
                         .pairs = rounds * 8};
  // On the last round time_left stays unset, so its line has no "about ... left" part, as the
  // final expected lines show.
  if (round < rounds) progress.time_left = 5.5s * static_cast<double>(rounds - round);
  return progress;
}

// Everything the read end holds now; the write end stays open.
std::string drain(int fd) {
  // Non-blocking mode makes read return -1 once the pipe is empty instead of waiting on a write
  // end that stays open. The loop stops on that or on 0, and the old flags are put back so later
  // writers see the descriptor unchanged.
  const int flags = ::fcntl(fd, F_GETFL);
  EXPECT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
  std::string out;
  std::array<char, 4096> buffer{};
  ssize_t count = 0;
  while ((count = ::read(fd, buffer.data(), buffer.size())) > 0) {
    out.append(buffer.data(), static_cast<std::size_t>(count));
  }
  EXPECT_EQ(::fcntl(fd, F_SETFL, flags), 0);
  return out;
}

// Pair counts take "pair" or "pairs" from the total, as in "1 of 1 pair". A retry round replaces
// "round N of M" with the retry number and how many pairs were tried again.
TEST(ProgressLine, SaysTheRoundThePairsAndTheTimeLeft) {
  struct Case {
    RoundProgress progress;
    std::string_view line;
  };
  // These cases fix the rounding. Seconds go up: 24.2 s gives 25 s and 0.2 s gives 1 s. At 100 s
  // and above the time is rounded to the nearest minute, with a half going up: 5969 s (99.48 min)
  // gives 99 min, and 5970 s (99.5 min) gives 100 min, written as "1 h 40 min".
  const Case cases[] = {
      {{.round = 3,
        .rounds = 7,
        .pairs_measured = 24,
        .pairs_failed = 2,
        .pairs = 56,
        .time_left = 24.2s},
       "round 3 of 7: 24 of 56 pairs measured, 2 failed, about 25 s left"},
      {{.round = 1, .rounds = 1, .pairs_measured = 1, .pairs_failed = 0, .pairs = 1},
       "round 1 of 1: 1 of 1 pair measured, 0 failed"},
      {{.round = 7,
        .rounds = 7,
        .pairs_measured = 56,
        .pairs_failed = 1,
        .pairs = 56,
        .retry_round = 1,
        .pairs_retried = 3},
       "retry round 1, 3 pairs tried again: 56 of 56 pairs measured, 1 failed"},
      {{.round = 1,
        .rounds = 1,
        .pairs_measured = 2,
        .pairs = 2,
        .retry_round = 2,
        .pairs_retried = 1},
       "retry round 2, 1 pair tried again: 2 of 2 pairs measured, 0 failed"},
      {{.round = 1, .rounds = 2, .pairs_measured = 2, .pairs = 4, .time_left = 0.2s},
       "round 1 of 2: 2 of 4 pairs measured, 0 failed, about 1 s left"},
      {{.round = 1, .rounds = 999, .pairs_measured = 1000, .pairs = 999000, .time_left = 99s},
       "round 1 of 999: 1000 of 999000 pairs measured, 0 failed, about 99 s left"},
      {{.round = 2, .rounds = 999, .pairs_measured = 2000, .pairs = 999000, .time_left = 100s},
       "round 2 of 999: 2000 of 999000 pairs measured, 0 failed, about 2 min left"},
      {{.round = 3,
        .rounds = 999,
        .pairs_measured = 3000,
        .pairs = 999000,
        .time_left = std::chrono::duration<double>(5969)},
       "round 3 of 999: 3000 of 999000 pairs measured, 0 failed, about 99 min left"},
      {{.round = 4,
        .rounds = 999,
        .pairs_measured = 4000,
        .pairs = 999000,
        .time_left = std::chrono::duration<double>(5970)},
       "round 4 of 999: 4000 of 999000 pairs measured, 0 failed, about 1 h 40 min left"},
  };
  for (const Case& c : cases) {
    // The expected line is traced, so a failure names its case.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(progress_line(c.progress), c.line);
  }
}

// With false as the last argument each show writes one whole line ending in "\n". The failed
// counts run 0, 1, 2 from round - 1. After finish, a further show must add nothing.
TEST(ProgressOutput, WritesALineARoundToALog) {
  Expected<sys::Pipe> pipe = sys::make_pipe();
  ASSERT_TRUE(pipe) << pipe.error().message();
  sys::EventLoop loop;
  ProgressOutput progress(loop, pipe->write.get(), false);
  for (std::size_t round = 1; round <= 3; ++round) progress.show(round_of(round, 3, round - 1));
  progress.finish(-1, 1000ms);
  progress.show(round_of(3, 3));  // nothing after the end
  EXPECT_EQ(drain(pipe->read.get()),
            "round 1 of 3: 8 of 24 pairs measured, 0 failed, about 11 s left\n"
            "round 2 of 3: 16 of 24 pairs measured, 1 failed, about 6 s left\n"
            "round 3 of 3: 24 of 24 pairs measured, 2 failed\n");
}

// A reader that takes nothing holds no round: the lines that come meanwhile are not kept, but
// for the latest, written once there is room.
TEST(ProgressOutput, NeverWaitsForAFullPipeAndKeepsOnlyTheLatestLine) {
  Expected<sys::Pipe> pipe = sys::make_pipe();
  ASSERT_TRUE(pipe) << pipe.error().message();
  // The pipe is filled without blocking so the test itself never hangs. It is switched back to
  // blocking before ProgressOutput gets it.
  const int flags = ::fcntl(pipe->write.get(), F_GETFL);
  ASSERT_EQ(::fcntl(pipe->write.get(), F_SETFL, flags | O_NONBLOCK), 0);
  const std::string block(4096, 'f');
  // Up to 1000 blocks of 4096 bytes are written. The loop stops as soon as write returns -1
  // because the pipe is full.
  for (int i = 0; i < 1000 && ::write(pipe->write.get(), block.data(), block.size()) > 0; ++i) {
  }
  ASSERT_EQ(::fcntl(pipe->write.get(), F_SETFL, flags), 0);  // blocking, as standard error is

  sys::EventLoop loop;
  ProgressOutput progress(loop, pipe->write.get(), false);
  // If any of these fifty calls waited for room, the test would hang here.
  for (std::size_t round = 1; round <= 50; ++round) progress.show(round_of(round, 50));
  // Draining returns only fill bytes, so no progress text got into the full pipe. Draining also
  // makes the room the next writes need.
  EXPECT_EQ(drain(pipe->read.get()).find_first_not_of('f'), std::string::npos);
  progress.finish(-1, 1000ms);
  // Once there is room, only round 1 and the latest round, 50, come out; rounds 2 to 49 are gone.
  // Round 1 has 49 × 5.5 = 269.5 s left, which goes up to 270 s, or 4.5 min, and rounds to "about
  // 5 min".
  EXPECT_EQ(drain(pipe->read.get()),
            "round 1 of 50: 8 of 400 pairs measured, 0 failed, about 5 min left\n"
            "round 50 of 50: 400 of 400 pairs measured, 0 failed\n");
}

TEST(ProgressOutput, RewritesOneLineOnATerminalAndEndsIt) {
  // A pseudo-terminal pair is opened with posix_openpt, grantpt and unlockpt, then the slave is
  // opened by its name. What ProgressOutput writes to the slave is read back from the master.
  const sys::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  Expected<sys::Fd> terminal = sys::open_fd(::ptsname(master.get()), O_RDWR | O_NOCTTY);
  ASSERT_TRUE(terminal) << terminal.error().message();
  // Raw: the bytes arrive as written, "\n" not turned into "\r\n".
  termios mode{};
  ASSERT_EQ(::tcgetattr(terminal->get(), &mode), 0);
  ::cfmakeraw(&mode);
  ASSERT_EQ(::tcsetattr(terminal->get(), TCSANOW, &mode), 0);

  sys::EventLoop loop;
  // With true, each line starts with "\r" and ends with ESC [K, so it overwrites the line before
  // and clears whatever a longer earlier line left behind. finish adds the one closing "\n".
  ProgressOutput progress(loop, terminal->get(), true);
  progress.show(round_of(1, 2, 1));
  progress.show(round_of(2, 2, 1));
  progress.finish(-1, 1000ms);
  EXPECT_EQ(drain(master.get()),
            "\rround 1 of 2: 8 of 16 pairs measured, 1 failed, about 6 s left\x1b[K"
            "\rround 2 of 2: 16 of 16 pairs measured, 1 failed\x1b[K\n");
}

TEST(ProgressOutput, WritesNothingWhenNoRoundEnded) {
  Expected<sys::Pipe> pipe = sys::make_pipe();
  ASSERT_TRUE(pipe) << pipe.error().message();
  sys::EventLoop loop;
  // Even on a terminal, finish writes no newline when show was never called.
  ProgressOutput progress(loop, pipe->write.get(), true);
  progress.finish(-1, 1000ms);
  EXPECT_EQ(drain(pipe->read.get()), "");
}

}  // namespace
}  // namespace orvo::mesh
