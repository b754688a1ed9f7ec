// A real iperf3 server on a free loopback port, for the length of a test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvo::testing {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_port();

// True once something listens on TCP `port` (IPv4 or IPv6), judged from /proc/net/tcp{,6}, so
// that checking does not itself connect.
bool is_listening(int port);

// Waits up to `timeout_ms` for is_listening(port).
bool wait_listening(int port, int timeout_ms);

// The pids of running processes whose command line holds `needle`.
std::vector<pid_t> processes_matching(const std::string& needle);

// `iperf3 -s -p <port>` (plus `extra` arguments), started at construction, killed and reaped at
// destruction.
class Iperf3Server {
 public:
  explicit Iperf3Server(std::vector<std::string> extra = {});
  ~Iperf3Server();
  Iperf3Server(const Iperf3Server&) = delete;
  Iperf3Server& operator=(const Iperf3Server&) = delete;

  [[nodiscard]] int port() const { return port_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace orvo::testing
