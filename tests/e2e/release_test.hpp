// A test of the server run against one of the fetched iperf3 releases, named by its version.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "e2e/server_harness.hpp"
#include "support/iperf3_releases.hpp"
#include "support/process.hpp"

namespace orvo::testing {

// `folder` first on PATH makes `iperf3` that release.
inline ProcessOptions release_path(const std::string& folder) {
  return {.env = {"PATH=" + folder + ":/usr/bin:/bin"}};
}

// "iperf3_3_12" for 3.12: a version as a test name may spell it.
inline std::string release_test_name(std::string version) {
  for (char& c : version) {
    if (c == '.') c = '_';
  }
  return "iperf3_" + version;
}

// Skips when the releases were not fetched (fails instead when they are required, as in CI), and
// finds the folder of the one the test is about.
class ReleaseTest : public ServerTest {
 protected:
  void set_up_release(const std::string& version) {
    const Iperf3Releases found = find_iperf3_releases();
    if (found.releases.empty()) {
      if (found.required) FAIL() << found.missing;
      GTEST_SKIP() << found.missing;
    }
    for (const Iperf3Release& release : found.releases) {
      if (release.version == version) folder_ = release.folder;
    }
    ASSERT_FALSE(folder_.empty()) << "iperf3 " << version << " was not fetched";
  }

  [[nodiscard]] ProcessOptions this_release() const { return release_path(folder_); }

  std::string folder_;
};

}  // namespace orvo::testing
