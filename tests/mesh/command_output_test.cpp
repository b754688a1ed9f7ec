// A short command run to its end for its output, and ended at once by a served signal.
#include "mesh/command_output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/proc.hpp"

namespace orvo::mesh {
namespace {

using ::testing::IsEmpty;

class CommandOutput : public ::testing::Test {
 protected:
  // Each test takes the signal intake afresh. SetUp, unlike a constructor, may use ASSERT, so the
  // intake is built here and kept in an optional.
  void SetUp() override {
    Expected<sys::SignalIntake> taken = sys::SignalIntake::take();
    ASSERT_TRUE(taken) << taken.error().message();
    signals_.emplace(std::move(*taken));
  }

  // Runs the script through /bin/sh -c with a 30 s limit, handing over the intake so a signal can
  // end the wait.
  Expected<std::string> run(const std::string& script) {
    const std::vector<std::string> argv{"/bin/sh", "-c", script};
    return command_output(argv, std::chrono::seconds(30), *signals_);
  }

  std::optional<sys::SignalIntake> signals_;
};

TEST_F(CommandOutput, ReturnsTheOutputOfACommandThatSucceeds) {
  const Expected<std::string> output = run("echo 'NodeName=n1 NodeAddr=10.0.0.1'");
  ASSERT_TRUE(output) << output.error().message();
  // The output comes back unchanged, trailing newline included.
  EXPECT_EQ(*output, "NodeName=n1 NodeAddr=10.0.0.1\n");
  // No signal arrived, so taken() reports 0.
  EXPECT_EQ(signals_->taken(), 0);
}

TEST_F(CommandOutput, ASignalEndsTheWaitForACommandAtOnce) {
  struct Case {
    const char* name;
    bool pending;  // before the command starts, or from the command as it waits
  };
  // Both cases share the one intake taken in SetUp.
  for (const Case& c : {Case{"pending before", true}, Case{"while it runs", false}}) {
    SCOPED_TRACE(c.name);
    if (c.pending) {
      ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    }
    const auto started = std::chrono::steady_clock::now();
    const Expected<std::string> output =
        run(c.pending ? "exec sleep 30" : "kill -TERM $PPID; exec sleep 30");
    // Well under the 30 s sleep and limit: the signal ends the wait at once rather than at the
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), "sh: interrupted by terminated");
    EXPECT_EQ(signals_->taken(), SIGTERM);
    // No child is left: the sleeping command has been ended and reaped before command_output
    // returned.
    EXPECT_THAT(orvo::testing::children_of(::getpid()), IsEmpty());
  }
}

}  // namespace
}  // namespace orvo::mesh
