// The client run on its own, against a fake iperf3 first on PATH: the result read from the report,
// each way the run fails, the time limit and a signal.
#include "iperf/client_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "iperf/result_format.hpp"
#include "run_environment.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"
#include "sys/signals.hpp"

namespace orvo::iperf {
namespace {

using orvo::testing::fixture;
using orvo::testing::slurp;
using orvo::testing::source_path;
using orvo::testing::TempDir;
using testing::no_children_left;
using testing::RunEnvironment;

const std::string kFakeDir = source_path("tests/fixtures/fake-iperf3");
const std::string kReport = slurp(fixture("iperf3/client-reverse.json"));
const std::string kReportText =
    "Bandwidth:\n   Min/Avg/Max: 17.93/19.72/21.32 Gbps\n   Stdev: 1.71 Gbps\n";
const std::string kErrorReport = slurp(fixture("iperf3/client-connection-refused.json"));
const std::string kRefused = "unable to connect to server: Connection refused";

// How a run came out, in one line: the result as the client prints it, or the error.
std::string outcome_of(const Expected<NetworkResult>& result) {
  if (!result) return "failed: " + result.error().message();
  if (!result->error_text.empty()) return "result: " + result->error_text;
  return format_text(*result);
}

TEST(ClientTimeLimit, IsTheDurationAndThirtySecondsAndNoneForATestWithoutEnd) {
  // The margin is fixed, so the wait itself (31 s for the shortest test) is too long here and is
  // left to ClientUnattended.ATestThatNeverEndsIsEndedAtItsTimeLimit; here, the limit each gets.
  EXPECT_EQ(client_time_limit(0), std::nullopt);
  EXPECT_EQ(client_time_limit(1), 31u);
  EXPECT_EQ(client_time_limit(5), 35u);
  EXPECT_EQ(client_time_limit(2147483647), 2147483677u);
}

TEST(ClientRun, ReadsTheResultOrSaysHowTheRunFailed) {
  TempDir dir;
  const std::string truncated = dir.write("truncated.json", kReport.substr(0, kReport.size() / 2));
  const std::string twice = dir.write("twice.json", kReport + kReport);
  const std::string empty = dir.write("empty.json", "");
  const std::string report = dir.write("report.json", kReport);
  const std::string error_report = dir.write("error.json", kErrorReport);
  const std::string run = "failed: failed to run iperf3 client: ";
  const std::string parse = "failed: failed to parse iperf3 output: ";
  struct Case {
    std::string name;
    std::string output;  // the file the fake writes to standard output
    std::vector<std::pair<std::string, std::string>> env;
    std::string outcome;
  };
  const Case cases[] = {
      {"a report", report, {}, kReportText},
      {"an error report", error_report, {}, "result: iperf3 error: " + kRefused},
      {"an error report and status 1",
       error_report,
       {{"FAKE_IPERF3_EXIT", "1"}},
       run + "exit status 1 (iperf3 error: " + kRefused + ")"},
      {"a report and status 2", report, {{"FAKE_IPERF3_EXIT", "2"}}, run + "exit status 2"},
      {"killed", report, {{"FAKE_IPERF3_SIGNAL", "KILL"}}, run + "signal: killed"},
      {"a report cut short", truncated, {}, parse + "unexpected end of JSON input"},
      {"two reports", twice, {}, parse + "invalid character '{' after top-level value"},
      {"no output", empty, {}, parse + "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> env = c.env;
    env.emplace_back("PATH", kFakeDir + ":/usr/bin:/bin");
    env.emplace_back("FAKE_IPERF3_OUTPUT", c.output);
    env.emplace_back("FAKE_IPERF3_ARGS", dir.file("args"));
    RunEnvironment environment(env);
    EXPECT_EQ(outcome_of(run_iperf3_client("192.0.2.7", 5202, 3, environment.signals())),
              c.outcome);
    EXPECT_EQ(environment.signals().taken(), 0);
    EXPECT_EQ(slurp(dir.file("args")), "-c\n192.0.2.7\n-p\n5202\n-i\n0.75\n-J\n-R\n-t\n3\n");
    EXPECT_TRUE(no_children_left());
  }
}

TEST(ClientRun, ASignalEndsTheRunAndIperf3) {
  // The fake sends SIGTERM to us, its parent, and runs on: only the signal can end the run soon.
  TempDir dir;
  const std::string pid_file = dir.file("pid");
  const std::string fake = dir.write(
      "iperf3", "#!/bin/sh\necho $$ > " + pid_file + "\nkill -TERM $PPID\nexec sleep 30\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  RunEnvironment environment({{"PATH", dir.path().string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(outcome_of(run_iperf3_client("192.0.2.7", 5202, 1, environment.signals())),
            "failed: interrupted");
  EXPECT_EQ(environment.signals().taken(), SIGTERM);
  pid_t fake_pid = 0;
  std::ifstream(pid_file) >> fake_pid;
  ASSERT_GT(fake_pid, 0);
  EXPECT_TRUE(::kill(fake_pid, 0) == -1 && errno == ESRCH) << "iperf3 " << fake_pid << " runs on";
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace orvo::iperf
