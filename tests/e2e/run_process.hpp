// Running a program the way a user or the cluster platform would, and capturing all it shows.
#pragma once

#include <string>
#include <vector>

namespace orvo::testing {

struct Outcome {
  std::string out;   // standard output
  std::string err;   // standard error
  int status = -1;   // exit status, or 128 + signal number when a signal ended it
};

struct RunOptions {
  std::vector<std::string> env;  // "NAME=value" entries added to (or replacing in) our environment
  std::string cwd;               // working directory, ours when empty
  std::string stdin_text;        // fed to standard input, which is then closed
};

// This process's environment with `extra` ("NAME=value") entries added or replacing ours.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra);

// The argv/envp form of `strings`: pointers into them, ending with a null pointer.
std::vector<char*> pointers(std::vector<std::string>& strings);

// Runs `argv` (argv[0] is a path or a name looked up on PATH), waits for it to end and returns its
// output. The run is bounded: a program still running after `timeout_s` seconds is killed, and the
// test fails.
Outcome run_process(const std::vector<std::string>& argv, const RunOptions& options = {},
                    int timeout_s = 60);

// The built orvo-benchmark with `args`.
Outcome run_tool(const std::vector<std::string>& args, const RunOptions& options = {},
                 int timeout_s = 60);

}  // namespace orvo::testing
