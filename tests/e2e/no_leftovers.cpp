// Fails every end-to-end test after which an iperf3 that it caused is still running, and ends that
// iperf3: whatever a test does, and however its program dies, no iperf3 may outlive it.
//
// Each test runs with its own marker in the environment, which every program it starts inherits,
// and so does every iperf3 those start. The marker finds iperf3 wherever it went: reparented to
// init after its parent died, or started by a test running alongside in another process, which
// carries a marker of its own and is therefore left alone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/proc.hpp"

namespace orvo::testing {
namespace {

constexpr char kMarker[] = "ORVO_E2E_TEST";

class NoIperf3LeftBehind : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& /*test*/) override {
    marker_ = std::to_string(getpid()) + "." + std::to_string(++tests_);
    setenv(kMarker, marker_.c_str(), 1);
  }

  void OnTestEnd(const ::testing::TestInfo& /*test*/) override {
    for (const pid_t pid : iperf3_left_behind(kMarker, marker_)) {
      ADD_FAILURE() << "iperf3 still running after the test, killed: pid " << pid;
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
