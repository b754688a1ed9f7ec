// A soak per iperf3 release: one-second client tests back to back against one server, both on that
// release, each starting the moment the one before it ended; it counts the tests that iperf3
// resets or refuses while it reopens its listening socket, and requires every other to pass.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/release_test.hpp"
#include "e2e/server_harness.hpp"
#include "support/iperf3_releases.hpp"
#include "support/process.hpp"

namespace orvo::testing {
namespace {

// How many client tests a soak runs: ORVO_SOAK_RUNS, or two for every test run, the fewest in
// which one test follows another at once.
int soak_runs() {
  const char* runs = std::getenv("ORVO_SOAK_RUNS");
  return runs != nullptr && std::atoi(runs) > 0 ? std::atoi(runs) : 2;
}

// What our client shows when iperf3 met a listening socket that was closing, or none at all:
// refused, or reset by the kernel, which 3.9 meets as a control message it cannot send and 3.22
// (seen racing clients against one server) as a control connection no longer connected.
constexpr std::string_view kResetOrRefused[] = {
    "Connection refused",
    "Connection reset by peer",
    "unable to send control message",
    "Transport endpoint is not connected",
};

bool reset_or_refused(const Outcome& got) {
  if (got.status != 1) return false;
  for (const std::string_view text : kResetOrRefused) {
    if (got.out.find(text) != std::string::npos || got.err.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

const std::string kNumber = "[0-9]+\\.[0-9]{2}";
const std::string kBandwidth = "Bandwidth:\n   Min/Avg/Max: " + kNumber + "/" + kNumber + "/" +
                               kNumber + " [MG]bps\n   Stdev: " + kNumber + " [MG]bps\n";
const std::string kLatency = "Latency \\(approx\\.\\):\n   Min/Avg/Max: " + kNumber + "/" +
                             kNumber + "/" + kNumber + " ms\n   Jitter: " + kNumber + " ms\n";

// The server's output after its port, cut into text results (six lines from "Bandwidth:") and
// the lines that are not part of one.
struct ServerOutput {
  std::vector<std::string> results;
  std::vector<std::string> other_lines;
};

ServerOutput split_server_output(const std::string& text) {
  ServerOutput split;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line != "Bandwidth:") {
      split.other_lines.push_back(line);
      continue;
    }
    std::string result = line + "\n";
    for (int i = 0; i < 5 && std::getline(lines, line); ++i) result += line + "\n";
    split.results.push_back(std::move(result));
  }
  return split;
}

class ReleaseSoak : public ReleaseTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override { set_up_release(GetParam()); }
};

std::string release_name(const ::testing::TestParamInfo<std::string>& info) {
  return release_test_name(info.param);
}

TEST_P(ReleaseSoak, BackToBackTestsAgainstOneServer) {
  const ProcessOptions release = this_release();
  const int runs = soak_runs();
  Session server = ServerTest::server({}, release);
  const int port = read_port(server);
  track_iperf3(server);
  const std::string port_text = std::to_string(port);
  const std::string header = "Network benchmark results for 127.0.0.1:" + port_text + "\n";
  const std::regex client_result(kBandwidth);

  // The server's output is read alongside, so that its pipe never fills, without any client
  // waiting for it; the session is this thread's alone until it is joined.
  std::jthread reader([&server](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      // Once the output has closed this returns at once; the pause keeps that from spinning.
      if (!server.read_until([&](const std::string&) { return stop.stop_requested(); }, 1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });
  const auto started = std::chrono::steady_clock::now();
  int passed = 0;
  std::vector<std::string> resets;
  std::vector<std::string> failures;
  for (int run = 1; run <= runs; ++run) {
    const Outcome got =
        run_tool({"network", "client", "-H", "127.0.0.1", "-p", port_text, "-d", "1"}, release, 60);
    const std::string shown = "run " + std::to_string(run) + ": status " +
                              std::to_string(got.status) + "\n" + got.out + got.err;
    if (got.status == 0 && got.err == header && std::regex_match(got.out, client_result)) {
      ++passed;
    } else if (reset_or_refused(got)) {
      resets.push_back(shown);
    } else {
      failures.push_back(shown);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  reader.request_stop();
  reader.join();

  // Each passed test has its result on the server, which prints it as the test ends.
  const auto after_port = [&](const std::string& out) {
    return split_server_output(out.substr(std::min(out.size(), port_text.size())));
  };
  server.read_until(
      [&](const std::string& out) {
        return after_port(out).results.size() >= static_cast<std::size_t>(passed);
      },
      10);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 1);
  const ServerOutput printed = after_port(server.out());

  std::string failed;
  for (std::size_t i = 0; i < failures.size() && i < 5; ++i) failed += failures[i] + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs
                                << " tests failed otherwise than reset or refused:\n"
                                << failed;
  EXPECT_EQ(server.out().substr(0, port_text.size()), port_text);
  EXPECT_EQ(printed.results.size(), static_cast<std::size_t>(passed));
  const std::regex server_result(kBandwidth + kLatency);
  for (std::size_t i = 0; i < printed.results.size(); ++i) {
    EXPECT_TRUE(std::regex_match(printed.results[i], server_result)) << "result " << i + 1 << ":\n"
                                                                     << printed.results[i];
  }
  EXPECT_EQ(server.err(), GetParam() == "3.9"
                              ? "Warning: this iperf3 has no --idle-timeout: a test whose client "
                                "vanishes can keep this server busy\n"
                              : "");

  const double rate = 100.0 * static_cast<double>(resets.size()) / runs;
  RecordProperty("runs", runs);
  RecordProperty("reset_or_refused", static_cast<int>(resets.size()));
  RecordProperty("server_other_lines", static_cast<int>(printed.other_lines.size()));
  std::printf(
      "[ figures  ] iperf3 %s: %d back-to-back client tests against one server in %.1f s: %d "
      "passed, %zu reset or refused (%.1f%%), %zu failed otherwise; %zu server lines outside "
      "results\n",
      GetParam().c_str(), runs, seconds, passed, resets.size(), rate, failures.size(),
      printed.other_lines.size());
  for (const std::string& reset : resets) std::printf("[ reset    ] %s", reset.c_str());
  for (const std::string& line : printed.other_lines)
    std::printf("[ server   ] %s\n", line.c_str());
}

INSTANTIATE_TEST_SUITE_P(Releases, ReleaseSoak, ::testing::Values("3.9", "3.12", "3.18", "3.22"),
                         release_name);

}  // namespace
}  // namespace orvo::testing
