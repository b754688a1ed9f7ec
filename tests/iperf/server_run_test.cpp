// The server run on its own, against the fake iperf3 server first on PATH: the port once iperf3
// listens (behind a wrapper too), the results in order and how iperf3's end is told, a new start
// when the port chosen was taken, and a signal. Standard output is captured around each run.
#include "iperf/server_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/server_harness.hpp"
#include "run_environment.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::iperf {
namespace {

using orvo::testing::connects;
using orvo::testing::NumberedReports;
using orvo::testing::same_text;
using orvo::testing::slurp;
using orvo::testing::source_path;
using orvo::testing::TempDir;
using testing::no_children_left;
using testing::RunEnvironment;
using testing::StdoutCapture;

const std::string kFakeServer = source_path("tests/fixtures/fake-iperf3-server/iperf3");

// How serving ended, in one line: the status, then the line's prefix and cause if there is one.
std::string ending(const ServerOutcome& outcome) {
  std::string text = "status " + std::to_string(outcome.status);
  if (!outcome.prefix.empty()) text += "; " + outcome.prefix;
  if (outcome.error) text += " " + outcome.error->message();
  return text;
}

// The port at the start of what the server printed: it comes in one write, before anything else.
int leading_port(const std::string& out) {
  std::size_t digits = 0;
  while (digits < out.size() && digits < 5 && std::isdigit(static_cast<unsigned char>(out[digits])))
    ++digits;
  return digits == 0 ? 0 : std::stoi(out.substr(0, digits));
}

class ServerRun : public ::testing::Test {
 protected:
  // The environment for the fake iperf3 server (or for `path_dir`, a wrapper around it, first on
  // PATH), running `script`; `more` adds settings.
  std::vector<std::pair<std::string, std::string>> fake(
      const std::string& script, std::vector<std::pair<std::string, std::string>> more = {},
      const std::string& path_dir = "") {
    more.emplace_back("PATH", (path_dir.empty() ? std::filesystem::path(kFakeServer).parent_path()
                                                : std::filesystem::path(path_dir))
                                      .string() +
                                  ":/usr/bin:/bin");
    more.emplace_back("FAKE_IPERF3_PIDS", dir_.file("pids"));
    more.emplace_back("FAKE_IPERF3_SCRIPT",
                      dir_.write("script" + std::to_string(++scripts_), script));
    return more;
  }

  struct Served {
    std::string ending;
    std::string out;
  };

  // serve() on a port chosen for it (`options` say how to print), its standard output captured;
  // `seen` watches that output as it comes, and then the go-ahead (go_) is given once something is
  // out. Afterwards, nothing of iperf3's group may be left, reaped or not.
  Served serve_captured(RunEnvironment& environment,
                        const std::function<void(const std::string&)>& seen = {},
                        ServerOptions options = {}) {
    std::filesystem::remove(go_);
    StdoutCapture capture([&](const std::string& out) {
      if (seen) seen(out);
      orvo::testing::touch(go_);
    });
    options.port = 0;
    const ServerOutcome outcome = serve(options, environment.signals());
    Served served{.ending = ending(outcome), .out = capture.finish()};
    EXPECT_TRUE(no_children_left());
    std::istringstream pids(slurp(dir_.file("pids")));
    for (pid_t pid = 0; pids >> pid;) {
      EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << "fake iperf3 " << pid << " is left";
    }
    return served;
  }

  TempDir dir_;
  int scripts_ = 0;
  NumberedReports reports_;
  // A script that starts with "await " + go_ writes nothing until the port is out: a fake that
  // ended before the readiness wait saw it listen would get no port.
  const std::string go_ = dir_.file("go");
};

TEST_F(ServerRun, AnnouncesThePortOnceAProcessOfIperf3sGroupListens) {
  // The program on PATH is a shell that runs the fake as its child and does not exec: the
  // listening socket is a grandchild's. The fake listens after 0.3 s until the port is out, and
  // only then writes its report and ends; a readiness wait that looked at the shell alone would
  // announce the port only at the readiness limit.
  const std::string wrapper = dir_.write("iperf3", "#!/bin/sh\n" + kFakeServer + " \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  const std::string report = dir_.write("report.json", reports_.report(0));
  RunEnvironment environment(fake("await " + go_ + "\nwrite " + report + "\n",
                                  {{"FAKE_IPERF3_LISTEN", "0.3"}}, dir_.path()));
  std::atomic<int> announced{0};  // the port first printed; -1 when that was something else
  std::atomic<bool> listened{false};
  const auto began = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> announced_after{};
  const Served served = serve_captured(environment, [&](const std::string& out) {
    if (announced != 0) return;
    announced_after = std::chrono::steady_clock::now() - began;
    const int port = leading_port(out);
    listened = port > 0 && connects(port);
    announced = port > 0 ? port : -1;
  });
  EXPECT_EQ(served.ending, "status 0");
  ASSERT_GT(announced, 0) << "no port announced: " << served.out;
  EXPECT_TRUE(listened) << "port " << announced << " announced before anything listened on it";
  EXPECT_LT(announced_after.load(), std::chrono::seconds(kReadinessLimitSeconds))
      << "the port came at the readiness limit, not once the fake listened";
  EXPECT_EQ(served.out, std::to_string(announced) + NumberedReports::text(0));
}

TEST_F(ServerRun, AnnouncesThePortBeforeTheResultOfAnIperf3NeverSeenListening) {
  // The fake never listens, so no look at /proc sees it listen, as none does when the server is
  // held up for longer than iperf3 listens; its result shows that it listened all the same. The
  // port comes first, and at once: the result waits neither for iperf3's end nor for the
  // readiness limit.
  const std::string report = dir_.write("report.json", reports_.report(0));
  struct Case {
    std::string name;
    ServerOptions options;
    std::string then;  // what the fake does after its report
  };
  const Case cases[] = {
      {"ends", {}, "exit 0\n"},
      {"serves on", {}, "await " + go_ + "\n"},
      {"serves on, JSON", {.json_output = true}, "await " + go_ + "\n"},
      {"serves on, no port printed", {.print_port = false}, "await " + go_ + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunEnvironment environment(
        fake("write " + report + "\n" + c.then, {{"FAKE_IPERF3_LISTEN", "never"}}));
    const auto began = std::chrono::steady_clock::now();
    const Served served = serve_captured(environment, {}, c.options);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(served.ending, "status 0");
    EXPECT_LT(took, std::chrono::seconds(kReadinessLimitSeconds)) << "the result was held";
    const int port = leading_port(served.out);
    const std::string result = served.out.substr(port > 0 ? std::to_string(port).size() : 0);
    if (c.options.print_port) {
      EXPECT_GT(port, 0) << "no port announced: " << served.out;
    } else {
      EXPECT_EQ(port, 0) << served.out;
    }
    if (c.options.json_output) {
      EXPECT_TRUE(result.starts_with("{") && result.ends_with("}\n")) << served.out;
    } else {
      EXPECT_EQ(result, NumberedReports::text(0));
    }
  }
}

TEST_F(ServerRun, PrintsEveryResultInOrderAndThenSaysHowIperf3Ended) {
  constexpr std::size_t kReports = 20;
  const std::string reports = dir_.write("reports.json", reports_.reports(0, kReports));
  const std::string cut = dir_.write("cut.json", "{\"intervals\": [");
  const std::string decode = "Error: failed to decode iperf3 output: ";
  const std::string ended = "status 1; Error running server: iperf3 server ended: ";
  struct Case {
    std::string name;
    std::string script;
    std::string after;  // printed after the results
    std::string ending;
  };
  const Case cases[] = {
      {"ends well", "exit 0\n", "", "status 0"},
      {"exit status 3", "exit 3\n", "", ended + "exit status 3"},
      {"killed", "signal KILL\n", "", ended + "signal: killed"},
      {"a report cut short", "write " + cut + "\nexit 0\n", decode + "unexpected EOF\n",
       "status 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunEnvironment environment(fake("await " + go_ + "\nwrite " + reports + "\n" + c.script));
    const Served served = serve_captured(environment);
    EXPECT_EQ(served.ending, c.ending);
    const int port = leading_port(served.out);
    EXPECT_TRUE(same_text(served.out,
                          std::to_string(port) + NumberedReports::texts(0, kReports) + c.after));
  }
}

TEST_F(ServerRun, GarbageGivesOneErrorLineForEachRunOfIt) {
  // iperf3's output as values that are not reports, and real reports among them: one error line
  // for each run of garbage, and every report's result.
  const std::string report = reports_.report(0);
  const std::string quotes(1024 * 1024, '"');
  std::string numbers;
  for (int i = 0; i < 100000; ++i) numbers += std::to_string(i) + (i % 10 == 9 ? "\n" : " ");
  std::string arrays;
  for (int i = 0; i < 100000; ++i) arrays += i % 100 == 99 ? "[]\n" : "[]";
  struct Case {
    std::string name;
    std::string output;  // what the fake writes
    int error_lines;
    int results;
  };
  const Case cases[] = {
      {"1 MiB of '\"'", quotes, 1, 0},
      {"numbers", numbers, 1, 0},
      {"arrays", arrays, 1, 0},
      {"garbage, then a report", arrays + quotes + numbers + report, 1, 1},
      {"garbage around reports", report + quotes + report + numbers + arrays + report + arrays, 3,
       3},
  };
  const std::string error_line = "Error: failed to decode iperf3 output: ";
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = dir_.write("garbage" + std::to_string(++round), c.output);
    RunEnvironment environment(fake("await " + go_ + "\nwrite " + written + "\n"));
    const Served served = serve_captured(environment);
    EXPECT_EQ(served.ending, "status 0");
    const auto count = [&](const std::string& text) {
      int found = 0;
      for (std::size_t at = served.out.find(text); at != std::string::npos;
           at = served.out.find(text, at + text.size())) {
        ++found;
      }
      return found;
    };
    EXPECT_EQ(count(error_line), c.error_lines) << served.out.substr(0, 400);
    EXPECT_EQ(count(NumberedReports::text(0)), c.results);
  }
}

TEST_F(ServerRun, StartsAgainOnAnotherPortWhenTheOneChosenIsTaken) {
  // The fake's first starts do what iperf3 does when another process bound the port between the
  // search and its own bind: a report that says so, status 1, and no listener.
  const std::string report = dir_.write("report.json", reports_.report(0));
  const std::string taken =
      "Error: iperf3 error: error - unable to start listener for connections: Address already in "
      "use\n";
  struct Case {
    std::string name;
    int taken_starts;
    std::string out;  // after the port, when there is one
    std::string ending;
  };
  const Case cases[] = {
      {"taken twice", 2, NumberedReports::text(0), "status 0"},
      {"taken at every start", kStartsOnChosenPorts, taken,
       "status 1; Error running server: iperf3 server ended: exit status 1"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir_.file("log" + std::to_string(++round));
    RunEnvironment environment(
        fake("await " + go_ + "\nwrite " + report + "\n",
             {{"FAKE_IPERF3_LOG", log}, {"FAKE_IPERF3_IN_USE", std::to_string(c.taken_starts)}}));
    const Served served = serve_captured(environment);
    EXPECT_EQ(served.ending, c.ending);
    const bool served_on_a_port = c.taken_starts < kStartsOnChosenPorts;
    const int port = served_on_a_port ? leading_port(served.out) : 0;
    EXPECT_EQ(served.out, (served_on_a_port ? std::to_string(port) : "") + c.out);

    // The usage is asked once; then one start for each port taken, and one that kept its port.
    std::istringstream lines(slurp(log));
    std::vector<std::string> starts;
    for (std::string line; std::getline(lines, line);) starts.push_back(line);
    const auto expected_starts =
        static_cast<std::size_t>(std::min(c.taken_starts + 1, kStartsOnChosenPorts));
    ASSERT_EQ(starts.size(), expected_starts + 1) << slurp(log);
    EXPECT_EQ(starts.front(), "--help");
    if (served_on_a_port) {
      EXPECT_EQ(starts.back(), "-s -J -p " + std::to_string(port) + " --idle-timeout 10");
    }
  }
}

TEST_F(ServerRun, ASignalEndsServingWithStatusOneAndNoLine) {
  // The fake writes one report and then waits; SIGTERM comes once its result is out.
  const std::string report = dir_.write("report.json", reports_.report(0));
  RunEnvironment environment(fake("write " + report + "\nawait " + dir_.file("never") + "\n"));
  std::atomic<bool> sent{false};
  const Served served = serve_captured(environment, [&](const std::string& out) {
    if (!sent && out.ends_with(NumberedReports::text(0))) {
      sent = true;
      ::kill(::getpid(), SIGTERM);
    }
  });
  EXPECT_TRUE(sent);
  EXPECT_EQ(served.ending, "status 1");
  EXPECT_EQ(served.out, std::to_string(leading_port(served.out)) + NumberedReports::text(0));
}

}  // namespace
}  // namespace orvo::iperf
