// A program running under a test: its output read as it comes, signals sent to it, its end awaited.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::testing {

struct SessionOptions {
  std::vector<std::string> env;  // "NAME=value" entries added to (or replacing in) our environment
  // Closes the reading end of the program's standard output at once, so that its every write there
  // fails as it would with a reader that has gone away.
  bool close_stdout = false;
};

// Starts `argv` (argv[0] a path or a name looked up on PATH) with standard input from /dev/null
// and pipes on standard output and standard error. Every wait is bounded; a program still running
// when the Session is destroyed is killed and reaped.
class Session {
 public:
  explicit Session(std::vector<std::string> argv, SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const std::string& out() const { return out_; }
  [[nodiscard]] const std::string& err() const { return err_; }

  // Reads until `done(out())` holds, the program closes its output, or `timeout_s` seconds pass;
  // returns whether `done` held. Standard error is read alongside, so that neither pipe fills.
  bool read_until(const std::function<bool(const std::string&)>& done, int timeout_s = 30);

  // Reads until standard output holds `text` at or after byte `from`.
  bool read_until(std::string_view text, std::size_t from = 0, int timeout_s = 30);

  void signal(int number) const;

  // Reads both streams to their end and reaps the program: its exit status, or 128 + the number of
  // the signal that ended it. A program still running after `timeout_s` is killed and the test
  // fails. Again after that, returns the same status.
  int wait(int timeout_s = 30);

 private:
  // Reads what is ready on either pipe, waiting up to `timeout_ms` for something to be: true when
  // it read bytes or saw a pipe close.
  bool pump(int timeout_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  int status_ = -1;
};

// The pids of the living (not zombie) children of `parent`.
std::vector<pid_t> children_of(pid_t parent);

// Whether `pid` names a process that has not ended (a zombie has ended).
bool is_running(pid_t pid);

// Waits up to `timeout_ms` for `pid` to end; true once it has.
bool wait_ended(pid_t pid, int timeout_ms = 5000);

}  // namespace orvo::testing
