// A real iperf3 server on a free loopback port, for the length of a test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvo::testing {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
[[nodiscard]] int free_port();

// `iperf3 -s -p <port>` (plus `extra` arguments), started at construction and listening once
// constructed, killed and reaped at destruction.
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
