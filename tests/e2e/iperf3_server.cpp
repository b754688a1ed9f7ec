// Real iperf3 servers for end-to-end tests.
#include "e2e/iperf3_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/proc.hpp"
#include "support/process.hpp"

// Finds a port by binding a socket to port 0 on loopback and reading back the port the kernel
// chose, then starts `iperf3 -s` on it with standard input and output on /dev/null and waits until
// it listens. The destructor kills it and reaps it; a failed spawn leaves `pid_` at -1, so the
// destructor does nothing.
extern char** environ;

namespace orvo::testing {

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot find a free port";
  }
  // The socket is closed before returning so that iperf3 can bind the same port.
  close(fd);
  return ntohs(address.sin_port);
}

Iperf3Server::Iperf3Server(std::vector<std::string> extra) : port_(free_port()) {
  std::vector<std::string> args = {"iperf3", "-s", "-p", std::to_string(port_)};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv = pointers(args);
  // iperf3's own output would only fill a pipe that nobody reads.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The program is looked up on PATH, and standard error stays the test's own.
  if (posix_spawnp(&pid_, "iperf3", &actions, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start iperf3";
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_TRUE(wait_listening(port_, 5000)) << "iperf3 does not listen on " << port_;
}

Iperf3Server::~Iperf3Server() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Retrying on EINTR makes sure the killed child is reaped and not left as a zombie.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace orvo::testing
