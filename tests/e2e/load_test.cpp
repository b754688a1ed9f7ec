// Load: one server run through which 10,000 reports pass, and a soak of real client tests, one
// after another, against one real server; nothing lost, nothing failing, nothing growing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "e2e/server_harness.hpp"
#include "support/proc.hpp"
#include "support/process.hpp"
#include "support/source_tree.hpp"

namespace orvo::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators hold freed memory back on purpose, so resident memory says nothing
// about the program under them.
constexpr bool kMemoryIsTheProgramsOwn = false;
#else
constexpr bool kMemoryIsTheProgramsOwn = true;
#endif

// Counts the results in a growing output, each ending with the line that begins with `last_line`;
// each call scans only what came since the one before.
class ResultCounter {
 public:
  explicit ResultCounter(std::string last_line) : last_line_(std::move(last_line)) {}

  std::size_t count(const std::string& out) {
    for (;;) {
      const std::size_t at = out.find(last_line_, from_);
      if (at == std::string::npos) break;
      const std::size_t end = out.find('\n', at);
      if (end == std::string::npos) break;
      from_ = end + 1;
      ++count_;
    }
    return count_;
  }

 private:
  std::string last_line_;
  std::size_t from_ = 0;
  std::size_t count_ = 0;
};

bool read_results(Session& session, ResultCounter& counter, std::size_t results, int timeout_s) {
  return session.read_until([&](const std::string& out) { return counter.count(out) >= results; },
                            timeout_s);
}

using ServerLoad = ServerTest;

TEST_F(ServerLoad, TenThousandReportsArePrintedInOrderWithNothingGrowing) {
  constexpr std::size_t kReports = 10000;
  // By then every buffer and allocator pool has reached its working size.
  constexpr std::size_t kSettled = 1000;
  // Pages come and go with the allocator's bookkeeping; a leak of even 100 bytes a result would
  // pass this by several times over 9,000 results.
  constexpr long kSlackKb = 256;

  const NumberedReports numbered;
  const std::string reports = dir_.write("reports.json", numbered.reports(0, kReports));
  const std::string go = dir_.file("go");
  Session session = server({"-n"}, fake("write " + reports + "\nawait " + go + "\nexit 0\n"));
  ResultCounter counter("   Jitter: ");

  ASSERT_TRUE(read_results(session, counter, 1, 30)) << session.err();
  // Until iperf3 listens the loop polls /proc with a descriptor of its own; from then on it only
  // waits in its poll, for iperf3's output, its end and the signals.
  ASSERT_TRUE(eventually([&] { return some_thread_waits_in(session.pid(), "poll"); }));
  const std::size_t fds_at_start = fd_count(session.pid());
  const std::size_t threads_at_start = thread_count(session.pid());
  ASSERT_TRUE(read_results(session, counter, kSettled, 60)) << counter.count(session.out());
  const long settled_kb = resident_kb(session.pid());
  ASSERT_TRUE(read_results(session, counter, kReports, 120)) << counter.count(session.out());
  // The fake waits for the go-ahead, so the server still serves, every task in place.
  const long end_kb = resident_kb(session.pid());
  const std::size_t fds_at_end = fd_count(session.pid());
  const std::size_t threads_at_end = thread_count(session.pid());
  touch(go);
  EXPECT_EQ(session.wait(), 0);

  EXPECT_TRUE(same_text(session.out(), NumberedReports::texts(0, kReports)));
  EXPECT_EQ(session.err(), "");
  // No growth; the first count can still catch a descriptor that is only briefly open (seen once
  // in CI: 10 at the start, 9 at the end), so fewer at the end is no fault.
  EXPECT_LE(fds_at_end, fds_at_start);
  EXPECT_EQ(threads_at_end, threads_at_start);
  if (kMemoryIsTheProgramsOwn) {
    EXPECT_LE(end_kb, settled_kb + kSlackKb)
        << "resident memory grew from " << settled_kb << " kB to " << end_kb << " kB";
  }
  std::printf(
      "[ figures  ] %zu results in order; VmRSS %ld kB at the %zuth, %ld kB at the last; "
      "fds %zu -> %zu; threads %zu -> %zu\n",
      kReports, settled_kb, kSettled, end_kb, fds_at_start, fds_at_end, threads_at_start,
      threads_at_end);
}

// How many client tests the soak runs: ORVO_SOAK_RUNS, or a short soak for every test run.
int soak_runs() {
  const char* runs = std::getenv("ORVO_SOAK_RUNS");
  return runs != nullptr && std::atoi(runs) > 0 ? std::atoi(runs) : 10;
}

TEST(ClientSoak, OneServerServesClientTestsInARow) {
  const std::string number = "[0-9]+\\.[0-9]{2}";
  const std::regex client_result("Bandwidth:\n   Min/Avg/Max: " + number + "/" + number + "/" +
                                 number + " [MG]bps\n   Stdev: " + number + " [MG]bps\n");
  const std::regex server_result(
      "Bandwidth:\n   Min/Avg/Max: " + number + "/" + number + "/" + number + " [MG]bps\n" +
      "   Stdev: " + number + " [MG]bps\nLatency \\(approx\\.\\):\n   Min/Avg/Max: " + number +
      "/" + number + "/" + number + " ms\n   Jitter: " + number + " ms\n");
  const int runs = soak_runs();

  Session server({tool_path(), "network", "server"});
  ASSERT_TRUE(server.read_until([](const std::string& out) { return !out.empty(); }))
      << server.err();
  const std::string port = server.out();
  const std::string header = "Network benchmark results for 127.0.0.1:" + port + "\n";
  ResultCounter counter("   Jitter: ");

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> failures;
  std::size_t passed = 0;
  std::size_t fds_after_first = 0;
  std::size_t threads_after_first = 0;
  // iperf3 closes its listening socket at the end of each test and opens another: a client that
  // connects in between is reset or refused by iperf3 itself (about one in two hundred back-to-back
  // tests here), so each test waits for the new socket, as a client of a busy server would retry.
  unsigned long previous_listener = 0;
  for (int run = 1; run <= runs; ++run) {
    unsigned long listener = 0;
    if (!eventually([&] {
          listener = listener_inode(std::stoi(port));
          return listener != 0 && listener != previous_listener;
        })) {
      failures.push_back("run " + std::to_string(run) + ": iperf3 does not listen again");
      break;
    }
    previous_listener = listener;
    const Outcome got =
        run_tool({"network", "client", "-H", "127.0.0.1", "-p", port, "-d", "1"}, {}, 60);
    if (got.status != 0 || got.err != header || !std::regex_match(got.out, client_result)) {
      failures.push_back("run " + std::to_string(run) + ": status " + std::to_string(got.status) +
                         "\n" + got.out + got.err);
      continue;
    }
    ++passed;
    // The server prints its side of each test as the test ends.
    if (!read_results(server, counter, passed, 30)) {
      failures.push_back("run " + std::to_string(run) + ": the server printed no result");
      break;
    }
    if (passed == 1) {
      fds_after_first = fd_count(server.pid());
      threads_after_first = thread_count(server.pid());
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t fds_at_end = fd_count(server.pid());
  const std::size_t threads_at_end = thread_count(server.pid());
  EXPECT_TRUE(is_running(server.pid()));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 1);

  std::string failed;
  for (std::size_t i = 0; i < failures.size() && i < 5; ++i) failed += failures[i] + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs << " runs failed:\n" << failed;
  EXPECT_EQ(fds_at_end, fds_after_first);
  EXPECT_EQ(threads_at_end, threads_after_first);
  // After the port, one result per test, each of the real shape.
  std::vector<std::string> results;
  const std::string& out = server.out();
  for (std::size_t at = out.find("Bandwidth:"); at != std::string::npos;) {
    const std::size_t next = out.find("Bandwidth:", at + 1);
    results.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  EXPECT_EQ(out.substr(0, out.find("Bandwidth:")), port);
  EXPECT_EQ(results.size(), passed);
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(std::regex_match(results[i], server_result)) << "result " << i + 1 << ":\n"
                                                             << results[i];
  }
  std::printf(
      "[ figures  ] %d client tests against one server in %.1f s: %zu passed, %zu failed; "
      "server fds %zu -> %zu, threads %zu -> %zu\n",
      runs, seconds, passed, failures.size(), fds_after_first, fds_at_end, threads_after_first,
      threads_at_end);
}

}  // namespace
}  // namespace orvo::testing
