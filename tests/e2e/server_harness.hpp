// Running orvo-benchmark network server under a test: against the fake iperf3 server, with
// reports of a real server's shape that each print differently, so that a lost, repeated or
// reordered result shows; or against the real iperf3.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/proc.hpp"
#include "support/process.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {

inline const std::string kFakeServerPath =
    "PATH=" + source_path("tests/fixtures/fake-iperf3-server") + ":/usr/bin:/bin";

// A real iperf3 3.12 server report (two intervals of one stream) whose two round-trip samples are
// both set to index + 1, and the text result the server prints for it.
class NumberedReports {
 public:
  NumberedReports() {
    const std::string shape = slurp(fixture("reports/with-rtt.json"));
    const std::size_t first = shape.find(kFirstRtt);
    const std::size_t second = shape.find(kSecondRtt);
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    head_ = shape.substr(0, first) + "\"rtt\":\t";
    middle_ =
        shape.substr(first + kFirstRtt.size(), second - first - kFirstRtt.size()) + "\"rtt\":\t";
    tail_ = shape.substr(second + kSecondRtt.size());
  }

  [[nodiscard]] std::string report(std::size_t index) const {
    const std::string rtt = std::to_string(index + 1);
    return head_ + rtt + middle_ + rtt + tail_;
  }

  [[nodiscard]] static std::string text(std::size_t index) {
    const std::string ms = std::to_string(index + 1) + ".00";
    return "Bandwidth:\n   Min/Avg/Max: 19.00/19.95/20.89 Gbps\n   Stdev: 1.34 Gbps\n"
           "Latency (approx.):\n   Min/Avg/Max: " +
           ms + "/" + ms + "/" + ms + " ms\n   Jitter: 0.00 ms\n";
  }

  // Reports `begin` to `end` back to back, and the texts printed for them.
  [[nodiscard]] std::string reports(std::size_t begin, std::size_t end) const {
    std::string all;
    for (std::size_t i = begin; i < end; ++i) all += report(i);
    return all;
  }
  [[nodiscard]] static std::string texts(std::size_t begin, std::size_t end) {
    std::string all;
    for (std::size_t i = begin; i < end; ++i) all += text(i);
    return all;
  }

 private:
  static constexpr std::string_view kFirstRtt = "\"rtt\":\t79";
  static constexpr std::string_view kSecondRtt = "\"rtt\":\t66";
  std::string head_;
  std::string middle_;
  std::string tail_;
};

// Equal texts, or where they part, briefly: outputs here run to megabytes.
inline ::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const std::size_t from = at < 80 ? 0 : at - 80;
  return ::testing::AssertionFailure()
         << "texts of " << got.size() << " and " << want.size() << " bytes part at byte " << at
         << "\n got: ...\"" << got.substr(from, 160) << "\"\nwant: ...\"" << want.substr(from, 160)
         << "\"";
}

// Whether a TCP connection to 127.0.0.1:port is accepted; it is closed again at once.
inline bool connects(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return connected;
}

// Waits up to `timeout_ms` for `condition` to hold, checking every few milliseconds.
template <typename Condition>
bool eventually(Condition condition, int timeout_ms = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A test of the server run, against the fake iperf3 server or the real one. Every fake it starts
// records its pid, every real iperf3 it tracks is remembered, and each must have ended by the end
// of the test.
class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const pid_t pid : fake_pids()) {
      EXPECT_TRUE(wait_ended(pid)) << "fake iperf3 " << pid << " runs on";
    }
    for (const pid_t pid : real_iperf3_) {
      EXPECT_TRUE(wait_ended(pid)) << "iperf3 " << pid << " runs on";
    }
  }

  // The fake first on PATH, running `script`; `env` adds to or overrides its settings.
  ProcessOptions fake(const std::string& script, std::vector<std::string> env = {}) {
    env.push_back(kFakeServerPath);
    env.push_back("FAKE_IPERF3_PIDS=" + dir_.file("pids"));
    env.push_back("FAKE_IPERF3_SCRIPT=" +
                  dir_.write("script" + std::to_string(++scripts_), script));
    return {.env = std::move(env)};
  }

  // orvo-benchmark network server with `args`; with no options, the real iperf3 on PATH.
  static Session server(std::vector<std::string> args, ProcessOptions options = {}) {
    std::vector<std::string> argv = tool_command();
    argv.insert(argv.end(), {"network", "server"});
    argv.insert(argv.end(), args.begin(), args.end());
    return Session(std::move(argv), std::move(options));
  }

  // The port, which comes in one write (fewer bytes than a pipe delivers whole) before anything
  // else, as long as iperf3 writes nothing before its first test.
  static int read_port(Session& session) {
    EXPECT_TRUE(session.read_until([](const std::string& out) { return !out.empty(); }))
        << session.err();
    return std::atoi(session.out().c_str());
  }

  // Reads until `session` has printed as much as `expected`, and compares.
  static ::testing::AssertionResult printed(Session& session, const std::string& expected) {
    session.read_until([&](const std::string& out) { return out.size() >= expected.size(); });
    return same_text(session.out(), expected);
  }

  // Remembers the real iperf3 that `session` runs, so that the test's end checks it is gone.
  void track_iperf3(const Session& session) {
    const std::vector<pid_t> children = children_of(session.pid());
    EXPECT_EQ(children.size(), 1u);
    real_iperf3_.insert(real_iperf3_.end(), children.begin(), children.end());
  }

  // The pids the fakes recorded as they started.
  [[nodiscard]] std::vector<pid_t> fake_pids() const {
    std::vector<pid_t> pids;
    std::istringstream lines(slurp(dir_.file("pids")));
    for (pid_t pid = 0; lines >> pid;) pids.push_back(pid);
    return pids;
  }

  TempDir dir_;
  int scripts_ = 0;
  std::vector<pid_t> real_iperf3_;
};

}  // namespace orvo::testing
