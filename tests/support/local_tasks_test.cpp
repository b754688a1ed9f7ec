// The local stand-in for srun's one step of a task per node, run as the engine's tests run it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "support/proc.hpp"
#include "support/process.hpp"
#include "support/source_tree.hpp"

namespace orvo::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

// The lines of `text` that begin with `label`, in their order.
std::vector<std::string> lines_of(const std::string& text, const std::string& label) {
  std::vector<std::string> result;
  for (const std::string& line : lines(text)) {
    if (line.starts_with(label)) result.push_back(line);
  }
  return result;
}

std::vector<std::string> tasks_argv(const std::vector<std::string>& nodes,
                                    const std::vector<std::string>& command) {
  std::vector<std::string> argv{local_tasks_path()};
  argv.insert(argv.end(), nodes.begin(), nodes.end());
  argv.emplace_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// A shell command run as every task.
Outcome run_tasks(const std::vector<std::string>& nodes, const std::string& script) {
  return run_process(tasks_argv(nodes, {"/bin/sh", "-c", script}));
}

// Eleven nodes make the task numbers two digits wide, so tasks 0 to 9 get a leading space (" 3: ")
// and task 10 gets none ("10: "); each task prints its number and node, then a line to standard
// error.
TEST(LocalTasks, LabelsEveryLineOfEveryTaskWithItsNumberPaddedToTheTaskCount) {
  const std::vector<std::string> nodes{"n0", "n1", "n2", "n3", "n4", "n5",
                                       "n6", "n7", "n8", "n9", "n10"};
  const Outcome outcome = run_tasks(
      nodes, R"(echo "$SLURM_PROCID on $SLURMD_NODENAME"; echo "error of $SLURM_PROCID" >&2)");
  std::vector<std::string> out;
  std::vector<std::string> err;
  // Builds the expected lines, e.g. t = 10 gives "10: 10 on n10" and "10: error of 10".
  for (std::size_t t = 0; t < nodes.size(); ++t) {
    const std::string label = (t < 10 ? " " : "") + std::to_string(t) + ": ";
    out.push_back(label + std::to_string(t) + " on " + nodes[t]);
    err.push_back(label + "error of " + std::to_string(t));
  }
  // Unordered because the lines of different tasks interleave in whatever order they run.
  EXPECT_THAT(lines(outcome.out), UnorderedElementsAreArray(out));
  EXPECT_THAT(lines(outcome.err), UnorderedElementsAreArray(err));
  EXPECT_EQ(outcome.status, 0);
}

// Each task first prints its node name, then copies all of its standard input with cat, so every
// task must see the whole input.
TEST(LocalTasks, CopiesItsStandardInputToEveryTask) {
  // Enough input to fill the pipes many times over, so that it is written as the tasks take it.
  const std::string script =
      R"(seq 1 100000 | "$0" a b c -- sh -c 'printf "%s\n" "$SLURMD_NODENAME"; cat')";
  // Passes local_tasks_path() as $0 of the outer shell, so the script can run local_tasks through
  // "$0" after the pipe from seq.
  const Outcome outcome = run_process({"/bin/sh", "-c", script, local_tasks_path()});
  for (const std::string label : {"0: ", "1: ", "2: "}) {
    SCOPED_TRACE(label);
    const std::vector<std::string> task_lines = lines_of(outcome.out, label);
    // 100001 lines per task: the node name, then the 100000 numbers from seq, so task_lines[1]
    // holds "1".
    ASSERT_EQ(task_lines.size(), 100001U);
    EXPECT_EQ(task_lines[1], label + "1");
    EXPECT_EQ(task_lines[100000], label + "100000");
  }
  // Task 0 runs on the first node, "a".
  EXPECT_EQ(lines_of(outcome.out, "0: ").front(), "0: a");
  EXPECT_EQ(outcome.status, 0);
}

// 2500 bytes of x come out as 1024 + 1024 + 452 (2500 - 2048); exactly 1024 bytes of y stay one
// line; the second echo gives an empty labelled line; "tail" has no newline yet is still labelled.
TEST(LocalTasks, CutsLinesLongerThan1024BytesAndEndsAnUnendedLastLine) {
  const Outcome outcome =
      run_tasks({"a"},
                "head -c 2500 /dev/zero | tr '\\0' x; echo; head -c 1024 /dev/zero | tr '\\0' y; "
                "echo; echo; printf tail");
  EXPECT_THAT(lines(outcome.out),
              ElementsAreArray({"0: " + std::string(1024, 'x'), "0: " + std::string(1024, 'x'),
                                "0: " + std::string(452, 'x'), "0: " + std::string(1024, 'y'),
                                std::string("0: "), std::string("0: tail")}));
  EXPECT_EQ(outcome.status, 0);
}

// Each case gives the command, the standard error expected in any line order, and the status that
// local_tasks must end with.
TEST(LocalTasks, TellsEveryTaskThatFailedAndEndsWithTheHighestStatus) {
  struct Case {
    std::vector<std::string> command;
    std::string err;
    int status;
  };
  // exit $((SLURM_PROCID * 2)) gives 0, 2 and 4: task 0 is not reported, and the status is the
  // highest, 4.
  const std::vector<Case> cases{
      {{"/bin/sh", "-c", "exit $((SLURM_PROCID * 2))"},
       "local_tasks: error: b: task 1: Exited with exit code 2\n"
       "local_tasks: error: c: task 2: Exited with exit code 4\n",
       4},
      {{"/bin/sh", "-c", "[ $SLURM_PROCID = 1 ] && kill -KILL $$; exit 0"},
       "local_tasks: error: b: task 1: Killed\n",
       137},
      {{"/nonexistent/command"},
       "0: local_tasks: error: execve(): /nonexistent/command: No such file or directory\n"
       "1: local_tasks: error: execve(): /nonexistent/command: No such file or directory\n"
       "2: local_tasks: error: execve(): /nonexistent/command: No such file or directory\n"
       "local_tasks: error: a: task 0: Exited with exit code 2\n"
       "local_tasks: error: b: task 1: Exited with exit code 2\n"
       "local_tasks: error: c: task 2: Exited with exit code 2\n",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.front() + " " + c.command.back());
    const Outcome outcome = run_process(tasks_argv({"a", "b", "c"}, c.command));
    // The tasks end in any order; each one's own lines come before the line that tells its end.
    const std::vector<std::string> err = lines(outcome.err);
    EXPECT_THAT(err, UnorderedElementsAreArray(lines(c.err)));
    // A task's own line starts with its number ("1: local_tasks: error: execve()..." gives "1");
    // no earlier line may be the end line ": task 1: " of that same task.
    for (std::size_t own = 0; own < err.size(); ++own) {
      if (err[own].starts_with("local_tasks: ")) continue;
      const std::string task = err[own].substr(0, err[own].find(':'));
      for (std::size_t told = 0; told < own; ++told) {
        EXPECT_THAT(err[told], ::testing::Not(HasSubstr(": task " + task + ": "))) << err[own];
      }
    }
    EXPECT_EQ(outcome.status, c.status);
  }
}

// The four argument lists have no "--", no command, no nodes, and nothing at all; each must give
// the usage line and status 1.
TEST(LocalTasks, RefusesACommandLineWithoutNodesOrCommand) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"a", "b"}, {"a", "--"}, {"--", "true"}, {}}) {
    std::vector<std::string> argv{local_tasks_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome outcome = run_process(argv);
    EXPECT_EQ(outcome.err,
              "local_tasks: error: usage: local_tasks NODE... -- COMMAND [ARGUMENT...]\n");
    EXPECT_EQ(outcome.status, 1);
  }
}

TEST(LocalTasks, PassesSignalsOnToEveryTask) {
  // Each task traps TERM, INT and HUP, prints "stopped" and exits 3; local_tasks must pass the
  // signal on and end with that 3.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    Session session(tasks_argv({"a", "b"}, {"/bin/sh", "-c",
                                            "trap 'echo stopped; exit 3' TERM INT HUP; echo up; "
                                            "while :; do sleep 0.05; done"}));
    // Waits until both tasks have printed "up", so their traps are already set when the signal is
    // sent.
    ASSERT_TRUE(session.read_until([](const std::string& out) {
      return out.find("0: up\n") != std::string::npos && out.find("1: up\n") != std::string::npos;
    }));
    session.signal(signal);
    EXPECT_EQ(session.wait(), 3);
    EXPECT_THAT(lines_of(session.out(), "0: "), ElementsAreArray({"0: up", "0: stopped"}));
    EXPECT_THAT(lines_of(session.out(), "1: "), ElementsAreArray({"1: up", "1: stopped"}));
    EXPECT_THAT(session.err(),
                HasSubstr("local_tasks: error: a: task 0: Exited with exit code 3\n"));
    EXPECT_THAT(session.err(),
                HasSubstr("local_tasks: error: b: task 1: Exited with exit code 3\n"));
  }
}

// Each task prints its shell pid and then execs sleep, so that pid stays the sleep's pid.
TEST(LocalTasks, LeavesNoTaskBehindWhenItIsKilled) {
  Session session(tasks_argv({"a", "b", "c"}, {"/bin/sh", "-c", "echo $$; exec sleep 60"}));
  ASSERT_TRUE(session.read_until([](const std::string& out) { return lines(out).size() == 3; }));
  std::vector<pid_t> tasks;
  // substr(3) skips a label such as "0: ", which is three characters wide when there are at most
  // ten tasks.
  for (const std::string& line : lines(session.out())) tasks.push_back(std::stoi(line.substr(3)));
  for (const pid_t task : tasks) ASSERT_TRUE(is_running(task)) << task;
  session.signal(SIGKILL);
  // SIGKILL can't be passed on, so the tasks must end by other means; wait_ended gives each of
  // them up to 5000 ms.
  EXPECT_EQ(session.wait(), 128 + SIGKILL);
  for (const pid_t task : tasks) EXPECT_TRUE(wait_ended(task)) << task;
}

}  // namespace
}  // namespace orvo::testing
