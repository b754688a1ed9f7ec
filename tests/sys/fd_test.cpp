// Descriptor ownership, close-on-exec, and reads and writes under signals and partial transfers.
#include "sys/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "sys_test_support.hpp"

namespace orvo::sys {
namespace {

using testing::read_to_end;
using testing::ScopedSignalHandler;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
bool is_close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

Pipe new_pipe() {
  return make_pipe().value();  // throws, failing the test, when there is no pipe
}

TEST(Fd, ClosesWhatItOwnsAndNothingElse) {
  Pipe pipe = new_pipe();
  const int read_fd = pipe.read.get();
  const int write_fd = pipe.write.get();

  {
    Fd moved(std::move(pipe.read));
    EXPECT_FALSE(pipe.read.valid());
    EXPECT_EQ(moved.get(), read_fd);
  }
  EXPECT_FALSE(is_open(read_fd)) << "destruction closes";

  Pipe other = new_pipe();
  const int other_read_fd = other.read.get();
  pipe.write = std::move(other.read);
  EXPECT_FALSE(is_open(write_fd)) << "move assignment closes the old descriptor";
  EXPECT_TRUE(is_open(other_read_fd));

  const int released = pipe.write.release();
  EXPECT_FALSE(pipe.write.valid());
  pipe.write.reset();
  EXPECT_TRUE(is_open(released)) << "a released descriptor is the caller's";

  Fd adopted(released);
  adopted.reset(other.write.release());
  EXPECT_FALSE(is_open(released)) << "reset closes the old descriptor";
  EXPECT_TRUE(is_open(adopted.get()));
}

TEST(MakePipe, BothEndsAreCloseOnExecAndConnected) {
  Pipe pipe = new_pipe();
  EXPECT_TRUE(is_close_on_exec(pipe.read.get()));
  EXPECT_TRUE(is_close_on_exec(pipe.write.get()));

  ASSERT_TRUE(write_all(pipe.write, "hello").has_value());
  pipe.write.reset();
  const auto data = read_to_end(pipe.read);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(*data, "hello");
}

TEST(OpenFd, IsCloseOnExecAndNamesThePathOnFailure) {
  const auto opened = open_fd("/dev/null", O_RDONLY);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_TRUE(is_close_on_exec(opened->get()));

  const auto missing = open_fd("/nonexistent/orvo", O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open /nonexistent/orvo: no such file or directory");
}

TEST(ReadWrite, FailuresCarryTheSystemReason) {
  // Ignored SIGPIPE is how the tool runs; the failed write must then come back as an error.
  ScopedSignalHandler ignore_sigpipe(SIGPIPE, SIG_IGN);
  Pipe pipe = new_pipe();
  pipe.read.reset();
  const auto written = write_all(pipe.write, "data");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "write: broken pipe");

  std::array<char, 8> buffer{};
  const auto read = read_some(pipe.write, buffer);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "read: bad file descriptor");
}

std::atomic<int> interrupts{0};
void count_interrupt(int) { ++interrupts; }

// The state letter of thread `tid` of this process: 'S' while it sleeps in a blocking call.
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto end_of_name = line.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= line.size() ? '?'
                                                                            : line[end_of_name + 2];
}

// Waits (bounded) until thread `tid` is blocked, then interrupts it with SIGUSR1 `times` times,
// each time waiting until the handler has run. If the thread was not blocked yet when a signal
// came, the test only loses strength; it can never fail for that reason.
void interrupt_while_blocked(std::thread& thread, const std::atomic<pid_t>& tid, int times) {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 5000 && (tid == 0 || thread_state(tid) != 'S'); ++attempt) {
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < times; ++i) {
    const int before = interrupts;
    pthread_kill(thread.native_handle(), SIGUSR1);
    for (int attempt = 0; attempt < 5000 && interrupts == before; ++attempt) {
      std::this_thread::sleep_for(1ms);
    }
    for (int attempt = 0; attempt < 5000 && thread_state(tid) != 'S'; ++attempt) {
      std::this_thread::sleep_for(1ms);
    }
  }
}

TEST(ReadSome, WaitsOnThroughSignalsAndReturnsZeroAtEnd) {
  ScopedSignalHandler handler(SIGUSR1, count_interrupt);
  Pipe pipe = new_pipe();
  std::atomic<pid_t> reader_tid{0};
  std::optional<Expected<std::size_t>> first;
  std::array<char, 16> buffer{};
  std::thread reader([&] {
    reader_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    first = read_some(pipe.read, buffer);
  });
  interrupt_while_blocked(reader, reader_tid, 2);
  ASSERT_TRUE(write_all(pipe.write, "x").has_value());
  reader.join();

  ASSERT_TRUE(first->has_value()) << first->error().message();
  EXPECT_EQ(**first, 1u);
  EXPECT_EQ(buffer[0], 'x');
  pipe.write.reset();
  const auto at_end = read_some(pipe.read, buffer);
  ASSERT_TRUE(at_end.has_value());
  EXPECT_EQ(*at_end, 0u);
}

TEST(WriteAll, DeliversEverythingThroughSignalsAndPartialWrites) {
  ScopedSignalHandler handler(SIGUSR1, count_interrupt);
  Pipe pipe = new_pipe();
  // Far more than a pipe holds: the write blocks, and a signal then cuts it short after a part
  // (a partial write) or before any byte moved (EINTR).
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::atomic<pid_t> writer_tid{0};
  std::optional<Expected<void>> written;
  std::thread writer([&] {
    writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    written = write_all(pipe.write, payload);
    pipe.write.reset();
  });
  interrupt_while_blocked(writer, writer_tid, 3);
  const auto received = read_to_end(pipe.read);
  writer.join();

  ASSERT_TRUE(written->has_value()) << written->error().message();
  ASSERT_TRUE(received.has_value()) << received.error().message();
  EXPECT_TRUE(*received == payload) << "received " << received->size() << " bytes";
}

}  // namespace
}  // namespace orvo::sys
