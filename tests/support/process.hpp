// Running a program the way a user or the cluster platform would, and collecting all it shows:
// whole runs (run_process, run_tool) and programs watched as they run (Session).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::testing {

// What a program showed: both output streams and how it ended.
struct Outcome {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal number when a signal ended it
};

struct ProcessOptions {
  std::vector<std::string>
      env{};          // "NAME=value" entries added to (or replacing in) our environment
  std::string cwd{};  // working directory, ours when empty
  // Closes the reading end of the program's standard output at once, so that its every write there
  // fails as it would with a reader that has gone away.
  bool close_stdout = false;
  // Descriptors to give the program as its standard output or error instead of a pipe read here
  // (-1: the pipe); the caller keeps them, and the Session reads nothing of that stream.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // A descriptor to give the program as its standard input instead of /dev/null (-1: /dev/null);
  // the caller keeps it.
  int stdin_fd = -1;
};

// This process's environment with `extra` ("NAME=value") entries added or replacing ours.
[[nodiscard]] std::vector<std::string> merged_environment(const std::vector<std::string>& extra);

// The argv/envp form of `strings`: pointers into them, ending with a null pointer.
[[nodiscard]] std::vector<char*> pointers(std::vector<std::string>& strings);

// A program with standard input from /dev/null (or ProcessOptions::stdin_fd) and pipes on standard
// output and standard error, read as it writes. Every wait is bounded; a program still running when
// the Session is destroyed is killed and reaped. A program that cannot be started is a harness
// failure, and a Session of it has pid -1, shows nothing and ends with status -1.
class Session {
 public:
  // Starts `argv` (argv[0] a path or a name looked up on PATH).
  explicit Session(std::vector<std::string> argv, ProcessOptions options = {});

  // Takes over a child that the caller started itself (under ptrace, say) with `out_fd` and
  // `err_fd` the reading ends of its output pipes: reads them and reaps `pid`.
  [[nodiscard]] static Session adopt(pid_t pid, int out_fd, int err_fd);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::string& out() const { return out_; }
  [[nodiscard]] const std::string& err() const { return err_; }

  // Reads until `done(out())` holds, the program closes its standard output, or `timeout_s`
  // seconds pass; returns whether `done` held. `done` is asked again after every read.
  // Standard error is read alongside, so that neither pipe fills.
  bool read_until(const std::function<bool(const std::string&)>& done, int timeout_s = 30);

  // Reads until standard output holds `text` at or after byte `from`.
  bool read_until(std::string_view text, std::size_t from = 0, int timeout_s = 30);

  // Reads until the program, and whatever it started that shares its output, has closed both
  // streams, or `timeout_s` seconds pass; returns whether both closed.
  bool read_to_end(int timeout_s = 30);

  // Sends signal `number`, unless the program has been reaped.
  void signal(int number) const;

  // Waits for the program to end, reading both streams meanwhile, and reaps it; then reads what
  // it left in the pipes. The program's end decides, not the pipes': a child of it may hold them
  // open. Returns the exit status, or 128 + the number of the signal that ended it. A program
  // still running after `timeout_s` is killed, and that is a harness failure. Called again,
  // returns the same status.
  int wait(int timeout_s = 30);

 private:
  Session(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}

  // Reads what is ready on either pipe, waiting up to `timeout_ms` for something to be: true when
  // it read bytes or saw a pipe close.
  bool pump(int timeout_ms);

  std::string name_ = "program";  // argv[0], for messages
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  int status_ = -1;
};

// Runs `argv` (argv[0] a path or a name looked up on PATH) to its end and returns what it showed:
// both streams read until they close, then the program reaped. The run is bounded: a program whose
// output is still open after `timeout_s` seconds is killed, and that is a harness failure.
Outcome run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                    int timeout_s = 60);

// The program under test (tool_command()) with `args`, as run_process runs it.
Outcome run_tool(const std::vector<std::string>& args, const ProcessOptions& options = {},
                 int timeout_s = 60);

}  // namespace orvo::testing
