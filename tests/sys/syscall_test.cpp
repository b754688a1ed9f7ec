// The system's wording of errors, signals and process endings as messages show them.
#include "sys/syscall.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sys/exit_status.hpp"

namespace orvo::sys {
namespace {

// Each errno maps to the system's text in lower case; a number with no known text, such as 99999,
// comes out as "errno" followed by the number.
TEST(ErrnoError, GivesTheSystemReasonInLowerCase) {
  const struct {
    int err;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EMFILE, "too many open files"},
      {ENOEXEC, "exec format error"},
      {EPIPE, "broken pipe"},
      {99999, "errno 99999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(errno_error(c.err).message(), c.text);
  }
}

// SIGRTMIN is only known at run time, so SIGRTMIN + 1 has no fixed name and its expected text,
// "signal" and the number, is built the same way.
TEST(SignalName, GivesTheSystemNameInLowerCase) {
  const struct {
    int signal;
    std::string name;
  } cases[] = {
      {SIGKILL, "killed"},
      {SIGTERM, "terminated"},
      {SIGINT, "interrupt"},
      {SIGSEGV, "segmentation fault"},
      {SIGRTMIN + 1, "signal " + std::to_string(SIGRTMIN + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    EXPECT_EQ(signal_name(c.signal), c.name);
  }
}

TEST(Checked, NamesTheCallAndKeepsTheReasonAsCause) {
  // close(-1) fails with EBADF; checked prefixes the reason with the call name and keeps the bare
  // reason as the error's cause.
  const auto failed = checked("close", ::close(-1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "close: bad file descriptor");
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message(), "bad file descriptor");

  // A call that succeeds passes its own result through as the value.
  const auto passed = checked("getpid", ::getpid());
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, ::getpid());
}

TEST(RetryEintr, CallsAgainOnlyWhileInterrupted) {
  int calls = 0;
  // The lambda sets EINTR on its first two calls and EAGAIN on the third; retry_eintr stops at the
  // first other error with errno intact, so there are three calls.
  const int result = retry_eintr([&] {
    ++calls;
    errno = calls < 3 ? EINTR : EAGAIN;
    return -1;
  });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(calls, 3);
}

TEST(ExitStatus, TextNamesTheCodeOrTheSignal) {
  const struct {
    ExitStatus status;
    const char* text;
  } cases[] = {
      {ExitStatus::exited(1), "exit status 1"},
      {ExitStatus::exited(3), "exit status 3"},
      {ExitStatus::exited(255), "exit status 255"},
      {ExitStatus::killed_by(SIGKILL, false), "signal: killed"},
      {ExitStatus::killed_by(SIGTERM, false), "signal: terminated"},
      {ExitStatus::killed_by(SIGINT, false), "signal: interrupt"},
      {ExitStatus::killed_by(SIGSEGV, true), "signal: segmentation fault (core dumped)"},
  };
  // killed_by's second argument adds "(core dumped)"; every case here, a nonzero code or a signal,
  // must report failure, and exit code 0 is checked for success below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(c.status.success());
    EXPECT_EQ(to_string(c.status), c.text);
  }
  EXPECT_TRUE(ExitStatus::exited(0).success());
}

}  // namespace
}  // namespace orvo::sys
