// Writes that serve signals while they wait: to pipes that take everything, nothing, or go away,
// to files and FIFOs; and the output queue on a terminal with little room.
#include "sys/served_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "sys/fd.hpp"
#include "sys/output_queue.hpp"
#include "sys/signals.hpp"
#include "sys_test_support.hpp"

namespace orvo::sys {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A pipe of one page, full: a blocking write to it waits until it is read.
Pipe full_pipe() {
  Pipe pipe = make_pipe().value();
  // F_SETPIPE_SZ returns the capacity actually set, which the kernel may round up, so the filler
  // below uses that returned size rather than 4096.
  const int size = ::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096);
  EXPECT_GT(size, 0);
  // Filling the pipe exactly to capacity leaves no room, so any further write on the blocking
  // write end must wait until something is read.
  EXPECT_TRUE(write_all(pipe.write, std::string(static_cast<std::size_t>(size), 'x')));
  return pipe;
}

// SIGUSR1 sent to this process after `delay`, from another thread.
std::thread signal_after(std::chrono::milliseconds delay) {
  // Tests start this thread after blocking SIGUSR1, so it inherits that mask; the signal sent to
  // the process stays pending for the signal descriptor instead of ending the process.
  return std::thread([delay] {
    std::this_thread::sleep_for(delay);
    ::kill(::getpid(), SIGUSR1);
  });
}

TEST(WriteServingSignals, WritesTheWholeTextToAReaderThatTakesIt) {
  // SIGUSR1 is blocked before the signal descriptor is opened so that it waits there to be read;
  // the guard restores the previous mask at the end of the test.
  testing::ScopedBlockedSignals blocked({SIGUSR1});
  const Fd signals = open_signal_fd({SIGUSR1}).value();
  Pipe pipe = make_pipe().value();
  const std::string text(200'000, 'r');  // more than the pipe holds: read alongside
  // The reader starts before the write begins, since a writer with no one draining the pipe would
  // stop once the pipe is full.
  auto reader = std::async(std::launch::async, [&] { return testing::read_to_end(pipe.read); });
  const Expected<ServedWrite> written =
      write_serving_signals(pipe.write.get(), text, "failed to write result", signals.get());
  // Closing the only write end gives the reader end of file; without it read_to_end, and
  // reader.get() below, would never return.
  pipe.write.reset();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_FALSE(written->interrupted());
  EXPECT_EQ(reader.get().value_or(""), text);
}

TEST(WriteServingSignals, ASignalEndsTheWaitOnAReaderThatTakesNothing) {
  testing::ScopedBlockedSignals blocked({SIGUSR1});
  const Fd signals = open_signal_fd({SIGUSR1}).value();
  struct Case {
    std::string name;
    bool pending;  // sent before the write, or while it waits
  };
  // Each case uses a freshly filled pipe that nobody reads, so the write cannot progress and only
  // the signal can end it.
  for (const Case& c : {Case{"pending before", true}, Case{"sent while waiting", false}}) {
    SCOPED_TRACE(c.name);
    Pipe pipe = full_pipe();
    if (c.pending) {
      // A blocked signal sent now stays pending, so the write must notice a signal that is already
      // waiting before it starts to wait.
      ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    }
    // A default-constructed thread is not joinable, which is what the join below checks.
    std::thread sender = c.pending ? std::thread() : signal_after(100ms);
    const Expected<ServedWrite> written = write_serving_signals(
        pipe.write.get(), "result\n", "failed to write result", signals.get());
    if (sender.joinable()) sender.join();
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->signal, SIGUSR1);
    // read_signal gives 0 when nothing is pending, so this shows that the write consumed the
    // signal it reported.
    EXPECT_EQ(read_signal(signals).value_or(-1), 0);  // taken, none left pending
  }
}

TEST(WriteServingSignals, AReaderThatHasGoneIsAFailureInItsContext) {
  // With SIGPIPE ignored, a write to a pipe with no reader fails with EPIPE instead of killing the
  // test process.
  testing::ScopedSignalHandler ignore(SIGPIPE, SIG_IGN);
  Pipe pipe = make_pipe().value();
  pipe.read.reset();
  const Expected<ServedWrite> written =
      write_serving_signals(pipe.write.get(), "1234\n", "failed to write the matrix", -1);
  ASSERT_FALSE(written);
  // The message is the given context, then the failing call, then the lower-case system reason.
  EXPECT_EQ(written.error().message(), "failed to write the matrix: write: broken pipe");
}

TEST(WriteFileServingSignals, ARegularFileIsCreatedOrTruncatedAndWritten) {
  TempDir dir;
  const std::string fresh = dir.file("fresh.svg");
  // The old file holds 10,000 bytes, so a write that did not truncate would leave trailing 'o's
  // after the seven new bytes.
  const std::string old = dir.write("old.svg", std::string(10'000, 'o'));
  for (const std::string& path : {fresh, old}) {
    SCOPED_TRACE(path);
    const Expected<ServedWrite> written =
        write_file_serving_signals(path, "<svg/>\n", "failed to write the heatmap", -1);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_FALSE(written->interrupted());
    EXPECT_EQ(orvo::testing::slurp(path), "<svg/>\n");
  }
  struct stat status{};
  ASSERT_EQ(::stat(fresh.c_str(), &status), 0);
  // Group and other write are masked off on both sides, so the result does not depend on whether
  // the umask removes them.
  EXPECT_EQ(status.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

TEST(WriteFileServingSignals, AFileThatCannotBeOpenedIsAFailureInItsContext) {
  TempDir dir;
  const Expected<ServedWrite> written =
      write_file_serving_signals(dir.file("none/x.svg"), "<svg/>\n", "failed to write it", -1);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "failed to write it: open: no such file or directory");
}

TEST(WriteFileServingSignals, AFifoIsWrittenOnceAReaderOpensIt) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reader = std::async(std::launch::async, [&] {
    // The reader opens the FIFO only after 100 ms, so the write must still succeed when its reader
    // arrives late.
    std::this_thread::sleep_for(100ms);
    return testing::read_to_end(open_fd(fifo, O_RDONLY).value());
  });
  const std::string text(100'000, 's');
  const Expected<ServedWrite> written = write_file_serving_signals(fifo, text, "heatmap", -1);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_FALSE(written->interrupted());
  EXPECT_EQ(reader.get().value_or(""), text);
}

TEST(WriteFileServingSignals, ASignalEndsTheWaitForAFifosReader) {
  testing::ScopedBlockedSignals blocked({SIGUSR1});
  const Fd signals = open_signal_fd({SIGUSR1}).value();
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No reader ever opens this FIFO, so only the signal can end the wait for one.
  std::thread sender = signal_after(100ms);
  const auto started = std::chrono::steady_clock::now();
  const Expected<ServedWrite> written =
      write_file_serving_signals(fifo, "<svg/>\n", "heatmap", signals.get());
  sender.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->signal, SIGUSR1);
  // Staying under 2 s shows that the signal sent at 100 ms ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(OutputQueue, ATerminalWithLittleRoomTakesWhatFitsWithoutBlocking) {
  // A pseudo-terminal nobody reads, filled, then given a little room back: a blocking write of
  // a 4 KiB piece to it would wait until all of it fits.
  const Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  const std::string slave_path = ::ptsname(master.get());
  const Fd slave = open_fd(slave_path, O_WRONLY | O_NOCTTY).value();
  {
    // A separate non-blocking open fills the terminal: write fails once it is full, ending the
    // loop, with at most 1000 pieces of 4096 bytes. That flag belongs to this open alone, so slave
    // stays blocking.
    const Fd filler = open_fd(slave_path, O_WRONLY | O_NOCTTY | O_NONBLOCK).value();
    const std::string block(4096, 'f');
    for (int i = 0; i < 1000 && ::write(filler.get(), block.data(), block.size()) > 0; ++i) {
    }
  }
  std::array<char, 512> buffer{};
  // Reading up to 512 bytes on the master gives the slave a little room back.
  ASSERT_GT(::read(master.get(), buffer.data(), buffer.size()), 0);
  pollfd entry{.fd = slave.get(), .events = POLLOUT, .revents = 0};
  ASSERT_EQ(::poll(&entry, 1, 5000), 1) << "the terminal never had room again";

  OutputQueue queue(slave.get());
  // The 4 KiB piece is larger than the room that was freed, so a blocking write of all of it would
  // wait.
  queue.push(std::string(4096, 'q'), "failed to write result");
  // write_ready runs on another thread, so a call that blocks shows up here as a timeout instead
  // of hanging the test.
  auto written = std::async(std::launch::async, [&] { return queue.write_ready(); });
  const bool returned = written.wait_for(2s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "write_ready() blocked on the terminal";
  // Unblock a write that waits, so that the test ends either way.
  for (int i = 0; !returned && i < 100 && written.wait_for(10ms) != std::future_status::ready;
       ++i) {
    // Each read on the master frees room, so a blocked write can eventually finish and the test
    // can end.
    const ssize_t drained = ::read(master.get(), buffer.data(), buffer.size());
    EXPECT_GT(drained, 0);
  }
  const Expected<void> result = written.get();
  EXPECT_TRUE(result) << result.error().message();
  // Part of the piece is still queued because only some of it fit.
  EXPECT_FALSE(queue.empty());
  // O_NONBLOCK belongs to the open file shared with anything else using it, so write_ready must
  // leave it cleared.
  EXPECT_EQ(::fcntl(slave.get(), F_GETFL) & O_NONBLOCK, 0);  // its flags are as they were
}

}  // namespace
}  // namespace orvo::sys
