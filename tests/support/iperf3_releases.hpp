// The iperf3 releases that scripts/fetch_iperf3.sh makes runnable beside the system's own, for the
// tests that run the tool against each of them (layout: docs/TESTING.md, "Against several iperf3
// releases").
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef ORVO_IPERF3_RELEASES_DIR
#error "ORVO_IPERF3_RELEASES_DIR: the folder of the fetched releases (see tests/CMakeLists.txt)"
#endif

namespace orvo::testing {

struct Iperf3Release {
  std::string version;  // as iperf3 --version says it: "3.9"
  std::string folder;   // first on PATH, it makes `iperf3` this release
  std::string program;  // folder + "/iperf3"
};

struct Iperf3Releases {
  std::vector<Iperf3Release> releases;  // oldest first; empty when they are not all there
  std::string missing;                  // why they are not, for the test's skip or failure
  bool required = false;                // ORVO_REQUIRE_IPERF3_RELEASES=1 (CI): absence fails
};

// The releases that the last complete fetch listed, every one of them runnable; or none, and why.
// A test skips with `missing` when they are absent, and fails with it when `required`.
[[nodiscard]] inline Iperf3Releases find_iperf3_releases() {
  const std::string dir = ORVO_IPERF3_RELEASES_DIR;
  Iperf3Releases found;
  const char* require = std::getenv("ORVO_REQUIRE_IPERF3_RELEASES");
  found.required = require != nullptr && std::string_view(require) == "1";

  std::ifstream list(dir + "/releases");
  if (!list) {
    found.missing = "the iperf3 releases are not in " + dir +
                    " (scripts/fetch_iperf3.sh fetches them; scripts/bootstrap.sh test runs it)";
    std::ifstream why(dir + "/unavailable");
    std::string reason;
    std::getline(why, reason);
    if (!reason.empty()) found.missing += ": " + reason;
    return found;
  }
  for (std::string version; std::getline(list, version);) {
    if (version.empty()) continue;
    const std::string folder = dir + "/" + version;
    Iperf3Release release{version, folder, folder + "/iperf3"};
    if (access(release.program.c_str(), X_OK) != 0) {
      found.missing = release.program + " is listed but cannot be run; run scripts/fetch_iperf3.sh";
      found.releases.clear();
      return found;
    }
    found.releases.push_back(std::move(release));
  }
  if (found.releases.empty()) found.missing = dir + "/releases lists no release";
  return found;
}

}  // namespace orvo::testing
