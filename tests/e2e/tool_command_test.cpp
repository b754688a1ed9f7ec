// The harness runs the program it is told to (ORVO_TEST_TOOL, as the arm64 tests set it to run the
// arm64 build under qemu), and what it reads of that process in /proc is about that program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/proc.hpp"
#include "support/process.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;

// The file that `name` runs: itself with a slash in it, else its first match on PATH.
fs::path resolved(const std::string& name) {
  if (name.find('/') != std::string::npos) return fs::canonical(name);
  std::istringstream path(std::getenv("PATH") == nullptr ? "" : std::getenv("PATH"));
  for (std::string dir; std::getline(path, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return fs::canonical(candidate);
  }
  return {};
}

std::vector<std::string> arguments_of(pid_t pid) {
  std::vector<std::string> argv;
  std::istringstream cmdline(slurp("/proc/" + std::to_string(pid) + "/cmdline"));
  for (std::string argument; std::getline(cmdline, argument, '\0');) argv.push_back(argument);
  return argv;
}

TEST(ToolCommand, RunsTheNamedProgramWhoseIperf3IsItsOwnChild) {
  const std::vector<std::string>& command = tool_command();
  ASSERT_FALSE(command.empty());
  if (std::getenv("ORVO_TEST_TOOL") == nullptr) {
    EXPECT_EQ(command, std::vector<std::string>{tool_path()});
  }

  // The fake iperf3 holds on until told, so that the running client can be looked at.
  TempDir dir;
  const std::string go = dir.file("go");
  std::vector<std::string> argv = command;
  const std::vector<std::string> args = {"network", "client", "-H", "127.0.0.1", "-p", "9"};
  argv.insert(argv.end(), args.begin(), args.end());
  Session client(argv,
                 {.env = {"PATH=" + source_path("tests/fixtures/fake-iperf3") + ":/usr/bin:/bin",
                          "FAKE_IPERF3_AWAIT=" + go}});
  // Until the child has exec'd: under qemu a spawn is a plain fork, seen a while before the exec.
  const auto iperf3_started = [&] {
    const std::vector<pid_t> children = children_of(client.pid());
    return children.size() == 1 && runs_iperf3(children[0]);
  };
  for (int waited_ms = 0; waited_ms < 20000 && !iperf3_started(); waited_ms += 10) ::usleep(10000);
  const std::vector<pid_t> children = children_of(client.pid());

  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(client.pid()) + "/exe"),
            resolved(command.front()));
  EXPECT_EQ(arguments_of(client.pid()), argv);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_TRUE(runs_iperf3(children[0])) << command_line(children[0]);
  touch(go);
  EXPECT_EQ(client.wait(), 1) << client.err();
  EXPECT_TRUE(wait_ended(children[0]));
}

}  // namespace
}  // namespace orvo::testing
