// The built orvo-mesh's command line: its help, usage and flag errors byte for byte, its flags
// offered for completion, its one-line refusal to run outside a Slurm allocation, and SIGTERM
// served while the Slurm controller is slow to answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "e2e/golden_runs.hpp"
#include "support/proc.hpp"
#include "support/process.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {
namespace {

Outcome run_mesh_tool(const Words& args) {
  Words argv = {ORVO_MESH_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

TEST(MeshCommandLine, MatchesEveryGoldenRendering) {
  const std::string root_help = golden("mesh_root_help.txt");
  const std::string root_usage = golden("mesh_root_usage.txt");
  const std::vector<Golden> cases = {
      help({"-h"}, root_help),
      help({"--help"}, root_help),
      help({"help"}, root_help),
      // Help wins over a flag's value that the run would refuse.
      help({"-d", "0", "--svg", "/nonexistent/mesh.svg", "-h"}, root_help),
      help({"completion"}, golden("mesh_completion_help.txt")),
      {{"help", "foo"},
       "",
       "Unknown help topic [`foo`]\n" + golden("mesh_root_usage_without_flags.txt"),
       0},
      // A word that names no command is no positional argument of the root: it takes none.
      lookup_failure("orvo-mesh", {"foo"}, R"(unknown command "foo" for "orvo-mesh")"),
      lookup_failure("orvo-mesh", {"-j", "node1"}, R"(unknown command "node1" for "orvo-mesh")"),
      lookup_failure("orvo-mesh", {"comp"},
                     "unknown command \"comp\" for \"orvo-mesh\"\n\nDid you mean this?\n"
                     "\tcompletion\n"),
      run_failure(
          {"-d", "x"},
          R"(invalid argument "x" for "-d, --duration" flag: cannot read "x" as uint: invalid syntax)",
          root_usage),
      run_failure(
          {"--duration=-1"},
          R"(invalid argument "-1" for "-d, --duration" flag: cannot read "-1" as uint: invalid syntax)",
          root_usage),
      run_failure(
          {"--serial=yes"},
          R"(invalid argument "yes" for "--serial" flag: cannot read "yes" as bool: invalid syntax)",
          root_usage),
      run_failure({"-d"}, "flag needs an argument: 'd' in -d", root_usage),
      run_failure({"--nodelist"}, "flag needs an argument: --nodelist", root_usage),
      run_failure({"--svg"}, "flag needs an argument: --svg", root_usage),
      run_failure({"-s"}, "unknown shorthand flag: 's' in -s", root_usage),
      run_failure({"--port", "5201"}, "unknown flag: --port", root_usage),
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const Outcome outcome = run_mesh_tool(c.args);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.status, c.status);
  }
}

// The root's own flags are what a completion offers at the root, and a flag that takes a value
// offers nothing for it.
TEST(MeshCommandLine, CompletesTheRootsFlags) {
  const Outcome flags = run_mesh_tool({"__completeNoDesc", "-"});
  EXPECT_EQ(flags.out,
            "--baseline\n--duration\n-d\n--help\n-h\n--interface\n--json\n-j\n--max-drop\n"
            "--min-bandwidth\n--nodelist\n-w\n--quiet\n-q\n--relative\n--retries\n--rounds\n"
            "--seed\n--serial\n--svg\n");
  EXPECT_EQ(flags.err, "completion: kind=flag count=20 word=\"-\" command=\"orvo-mesh\"\n");
  EXPECT_EQ(flags.status, 0);
  for (const std::string flag : {"-w", "--interface", "--retries", "--rounds", "--seed",
                                 "--min-bandwidth", "--relative", "--max-drop"}) {
    SCOPED_TRACE(flag);
    const Outcome value = run_mesh_tool({"__complete", flag, ""});
    EXPECT_EQ(value.out, "");
    EXPECT_EQ(value.err, "completion: kind=flag-value count=0 word=\"\" command=\"orvo-mesh\"\n");
  }
}

// Needs the real run (src/mesh), which looks for the allocation before it starts anything.
TEST(MeshCommandLine, OutsideAnAllocationSaysSoInOneLine) {
  // Whatever job this test itself runs in is not the one orvo-mesh must find.
  for (const char* name : {"SLURM_JOB_ID", "SLURM_JOBID", "SLURM_JOB_NODELIST", "SLURM_NODELIST",
                           "SLURM_STEP_ID", "SLURM_STEPID"}) {
    unsetenv(name);
  }
  for (const Words& args : {Words{}, Words{"-j", "-d", "1"}, Words{"--serial", "-w", "n[1-2]"}}) {
    SCOPED_TRACE(joined(args));
    const Outcome outcome = run_mesh_tool(args);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "Error: not inside a Slurm allocation: run orvo-mesh under salloc or sbatch "
              "(SLURM_JOB_ID is not set)\n");
    EXPECT_EQ(outcome.status, 1);
  }
}

TEST(MeshCommandLine, RefusesADurationThatIsNoTestOrThatIperf3CannotTake) {
  // Refused before anything else is looked at, inside an allocation or not.
  for (const char* duration : {"0", "2147483648"}) {
    SCOPED_TRACE(duration);
    const Outcome outcome = run_mesh_tool({"-d", duration});
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Error: the duration must be from 1 to 2147483647 seconds\n");
    EXPECT_EQ(outcome.status, 1);
  }
}

TEST(MeshCommandLine, RefusesVerdictFlagsOutOfBoundsInOneLine) {
  struct Case {
    Words args;
    std::string error;
  };
  for (const Case& c : {
           Case{{"--min-bandwidth", "-1G"},
                "--min-bandwidth must be a rate in bit/s above 0, such as 9.5G, 800M or 100k, "
                "not \"-1G\""},
           Case{{"--relative=0"}, "--relative must be a number above 0 and at most 1, not \"0\""},
           Case{{"--max-drop", "abc"},
                "--max-drop must be a percentage above 0 and below 100, not \"abc\""},
       }) {
    SCOPED_TRACE(joined(c.args));
    const Outcome outcome = run_mesh_tool(c.args);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Error: " + c.error + "\n");
    EXPECT_EQ(outcome.status, 1);
  }
}

TEST(MeshCommandLine, RefusesMoreRetriesThanTen) {
  for (const char* retries : {"11", "18446744073709551615"}) {
    SCOPED_TRACE(retries);
    const Outcome outcome = run_mesh_tool({"--retries", retries});
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Error: --retries must be from 0 to 10\n");
    EXPECT_EQ(outcome.status, 1);
  }
}

// A controller that does not answer is what real Slurm cannot be made to be on demand: scontrol
// here is a fake that never ends, and the other client tools fakes that fail loudly if called.
TEST(MeshCommandLine, SigtermWhileScontrolIsSlowEndsTheRunWithinASecond) {
  TempDir tools;
  for (const char* tool : {"srun", "squeue", "scancel", "scontrol"}) {
    const std::string body = std::string(tool) == "scontrol" ? "exec sleep 30" : "exit 99";
    const std::string path = tools.write(tool, "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  Session mesh({ORVO_MESH_BINARY, "-d", "1"},
               {.env = {"PATH=" + tools.path().string() + ":/usr/bin:/bin", "SLURM_JOB_ID=4242",
                        "SLURM_JOB_NODELIST=node[1-2]"}});
  std::vector<pid_t> asking;
  for (int tries = 0; tries < 100 && asking.empty(); ++tries) {
    asking = children_of(mesh.pid());
    if (asking.empty()) ::usleep(50'000);
  }
  ASSERT_EQ(asking.size(), 1U) << "scontrol was never started";
  const auto signalled = std::chrono::steady_clock::now();
  mesh.signal(SIGTERM);
  EXPECT_TRUE(wait_ended(mesh.pid(), 1000)) << "orvo-mesh waits on scontrol after SIGTERM";
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(1));
  EXPECT_EQ(mesh.wait(), 1);
  EXPECT_EQ(mesh.out(), "");
  EXPECT_EQ(mesh.err(), "");
  EXPECT_TRUE(wait_ended(asking.front(), 1000)) << "scontrol outlives orvo-mesh";
}

}  // namespace
}  // namespace orvo::testing
