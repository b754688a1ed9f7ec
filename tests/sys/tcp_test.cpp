// TCP as the benchmarks need it: a free port that can then be bound, and who listens on a port.
#include "sys/tcp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sys/child.hpp"
#include "sys/fd.hpp"

namespace orvo::sys {
namespace {

// A TCP socket of `family` bound on `port` to loopback or to the wildcard address, listening
// when `listen` says so; empty when the bind fails, with the reason in `why`.
Fd bound_socket(int family, bool loopback, int port, bool listen, std::string& why) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    why = std::string("socket: ") + std::strerror(errno);
    return fd;
  }
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    v6->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    v4->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    length = sizeof *v4;
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      (listen && ::listen(fd.get(), 1) != 0)) {
    why = std::string("bind/listen: ") + std::strerror(errno);
    return Fd();
  }
  return fd;
}

bool has_ipv6() {
  const Fd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.valid();
}

// The port a socket is bound to.
int port_of(const Fd& fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return -1;
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

TEST(FindFreePort, GivesAPortThatCanThenBeListenedOnOnEveryAddressAndOnLoopback) {
  // The ports found earlier stay held on loopback, so each later search must look past them.
  std::vector<Fd> held;
  for (int round = 0; round < 3; ++round) {
    const Expected<int> port = find_free_port();
    ASSERT_TRUE(port.has_value()) << port.error().message();
    SCOPED_TRACE("port " + std::to_string(*port));
    ASSERT_TRUE(*port >= 1 && *port <= 65535);
    std::string why;
    {
      // As iperf3 listens: on every address, IPv4 mapped into IPv6 where the node has IPv6.
      const Fd wildcard = bound_socket(has_ipv6() ? AF_INET6 : AF_INET, false, *port, true, why);
      EXPECT_TRUE(wildcard.valid()) << why;
    }
    Fd loopback = bound_socket(AF_INET, true, *port, true, why);
    EXPECT_TRUE(loopback.valid()) << why;
    held.push_back(std::move(loopback));
  }
}

TEST(ListeningSocket, IsSeenOnlyWhereASocketListensOnThePort) {
  std::string why;
  const Fd v4 = bound_socket(AF_INET, true, 0, true, why);
  ASSERT_TRUE(v4.valid()) << why;
  const Fd bound_only = bound_socket(AF_INET, true, 0, false, why);
  ASSERT_TRUE(bound_only.valid()) << why;
  std::vector<Fd> sockets;
  struct Case {
    std::string name;
    int port;
    bool listening;
  };
  std::vector<Case> cases = {
      {"IPv4, listening", port_of(v4), true},
      {"bound, not listening", port_of(bound_only), false},
  };
  if (has_ipv6()) {
    Fd v6 = bound_socket(AF_INET6, true, 0, true, why);
    ASSERT_TRUE(v6.valid()) << why;
    cases.push_back({"IPv6, listening", port_of(v6), true});
    sockets.push_back(std::move(v6));
  }
  // A child of its own group holds none of our sockets (they are close-on-exec).
  Expected<Child> other = spawn("/bin/sleep", std::vector<std::string>{"sleep", "30"});
  ASSERT_TRUE(other.has_value()) << other.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(holds_listening_socket(::getpid(), c.port), c.listening);
    EXPECT_EQ(group_holds_listening_socket(::getpgrp(), c.port), c.listening);
    EXPECT_EQ(holds_listening_socket(other->pid(), c.port), false);
    EXPECT_EQ(group_holds_listening_socket(other->pid(), c.port), false);
  }
}

}  // namespace
}  // namespace orvo::sys
