// How a child process ended, and the text that says so in an error ("exit status 3").
#pragma once

#include <string>

namespace orvo::sys {

// Either an exit with a code, or death by a signal (possibly with a core dump).
class ExitStatus {
 public:
  [[nodiscard]] static ExitStatus exited(int code) { return ExitStatus(code, 0, false); }
  [[nodiscard]] static ExitStatus killed_by(int signal, bool core_dumped) {
    return ExitStatus(-1, signal, core_dumped);
  }

  [[nodiscard]] bool success() const noexcept { return signal_ == 0 && exit_code_ == 0; }
  [[nodiscard]] bool was_signaled() const noexcept { return signal_ != 0; }
  // The exit code; -1 when a signal ended the process.
  [[nodiscard]] int exit_code() const noexcept { return exit_code_; }
  // The signal that ended the process; 0 when it exited.
  [[nodiscard]] int signal() const noexcept { return signal_; }
  [[nodiscard]] bool core_dumped() const noexcept { return core_dumped_; }

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(int exit_code, int signal, bool core_dumped)
      : exit_code_(exit_code), signal_(signal), core_dumped_(core_dumped) {}

  int exit_code_;
  int signal_;
  bool core_dumped_;
};

// "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
[[nodiscard]] std::string to_string(const ExitStatus& status);

}  // namespace orvo::sys
