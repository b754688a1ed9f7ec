// Fails every end-to-end test after which an iperf3 that it caused is still running, and ends that
// iperf3: whatever a test does, and however its program dies, no iperf3 may outlive it.
//
// Each test runs with its own marker in the environment, which every program it starts inherits,
// and so does every iperf3 those start. The marker finds iperf3 wherever it went: reparented to
// init after its parent died, or started by a test running alongside in another process, which
// carries a marker of its own and is therefore left alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/proc.hpp"

namespace orvo::testing {
namespace {

constexpr char kMarker[] = "ORVO_E2E_TEST";

// An iperf3 killed along with its parent (the kernel's parent-death signal) may take a moment to
// go; one that is still there after this is left behind.
constexpr auto kGrace = std::chrono::seconds(5);

class NoIperf3LeftBehind : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& /*test*/) override {
    marker_ = std::to_string(getpid()) + "." + std::to_string(++tests_);
    setenv(kMarker, marker_.c_str(), 1);
  }

  void OnTestEnd(const ::testing::TestInfo& /*test*/) override {
    const auto deadline = std::chrono::steady_clock::now() + kGrace;
    std::vector<pid_t> left = iperf3_with_environment(kMarker, marker_);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      left = iperf3_with_environment(kMarker, marker_);
    }
    for (const pid_t pid : left) {
      ADD_FAILURE() << "iperf3 still running after the test, killed: pid " << pid << ": "
                    << command_line(pid);
      kill(pid, SIGKILL);
    }
    unsetenv(kMarker);
  }

 private:
  std::string marker_;
  int tests_ = 0;
};

// Appended after the default printer, so that a failure raised at a test's end is attributed to
// that test; end events reach listeners in reverse order, so it is raised before the printer
// reports the test.
const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new NoIperf3LeftBehind);
  return true;
}();

}  // namespace
}  // namespace orvo::testing
