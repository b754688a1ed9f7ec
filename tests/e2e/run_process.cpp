// Runs a child with pipes on its standard streams, reading both until the child closes them.
#include "e2e/run_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

// The process's own environment, read by merged_environment as the base that extra entries
// override.
extern char** environ;

namespace orvo::testing {

// Entries are keyed by the text before the first '=', so an extra "PATH=/x" replaces an inherited
// "PATH=/bin"; the map hands them back sorted by name.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    entries[entry.substr(0, entry.find('='))] = entry;
  }
  for (const std::string& entry : extra) entries[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> out;
  for (auto& [name, entry] : entries) out.push_back(entry);
  return out;
}

// The pointers aim into the strings' own buffers, so `strings` must outlive them and stay
// unresized; the trailing null ends the argv or envp list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}


Outcome run_process(const std::vector<std::string>& argv, const RunOptions& options,
                    int timeout_s) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions give the child plain
  // copies on descriptors 0, 1 and 2.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // A non-const copy, because pointers needs writable strings.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = merged_environment(options.env);
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<char*> env_ptrs = pointers(env);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(),
                                   env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copies of the child's ends; otherwise reads would never see end of file
  // after the child closes its own.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawnp " << args[0] << ": " << std::strerror(spawned);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(in_pipe[1]);
    return {};
  }
  if (!options.stdin_text.empty()) {
    (void)!write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  // Closing the write end gives the child end of file on standard input.
  close(in_pipe[1]);

  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  bool timed_out = false;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // EINTR is not fatal: the loop comes round, recomputes the time left and polls again.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A closed stream has fd -1, which poll ignores and this loop skips.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  if (timed_out) {
    ADD_FAILURE() << args[0] << " still running after " << timeout_s << " s; killed";
    kill(pid, SIGKILL);
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  // Reaps the child, including one just killed, retrying if a signal interrupts.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL (9) yields 128 + 9 = 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

Outcome run_tool(const std::vector<std::string>& args, const RunOptions& options,
                 int timeout_s) {
  // The built binary is always argv[0], followed by the caller's arguments.
  std::vector<std::string> argv = {ORVO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options, timeout_s);
}

}  // namespace orvo::testing
