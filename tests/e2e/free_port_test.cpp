// The free port the server finds for iperf3: free on every address, as iperf3 listens, and found
// without looking up a name. Real iperf3 on both sides, in namespaces the tests make for it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/server_harness.hpp"
#include "support/process.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {
namespace {

const std::string kNumber = "[0-9]+\\.[0-9]{2}";
const std::string kClientResult = "Bandwidth:\n   Min/Avg/Max: " + kNumber + "/" + kNumber + "/" +
                                  kNumber + " [MG]bps\n   Stdev: " + kNumber + " [MG]bps\n";

// This thread, and every program it starts, in a network namespace of its own with loopback up,
// for as long as this lives; then back where it was, and the namespace goes with its last user.
// What the tests do to ports here cannot disturb anything else running on the machine.
class PrivateNetwork {
 public:
  PrivateNetwork() : home_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (home_ < 0 || unshare(CLONE_NEWNET) != 0) {
      failure_ = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
      failure_ = std::string("cannot read the flags of lo: ") + std::strerror(errno);
    } else {
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
      if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
        failure_ = std::string("cannot bring lo up: ") + std::strerror(errno);
      }
    }
    if (fd >= 0) close(fd);
  }
  ~PrivateNetwork() {
    if (entered_) {
      EXPECT_EQ(setns(home_, CLONE_NEWNET), 0) << std::strerror(errno);
    }
    if (home_ >= 0) close(home_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  [[nodiscard]] const std::string& failure() const { return failure_; }

 private:
  int home_ = -1;
  bool entered_ = false;
  std::string failure_;
};

// Listening sockets on 127.0.0.2 for two ports in every three of the ephemeral range, held by
// this process for as long as this lives, as far as its descriptor limit lets it (raised for them
// as far as it may be).
class HeldPorts {
 public:
  HeldPorts() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> first_ >> last_;
    EXPECT_TRUE(range && first_ > 0 && last_ >= first_) << "cannot read the ephemeral range";
    constexpr rlim_t kSpare = 256;  // for everything else the test opens
    const auto needed = static_cast<rlim_t>(last_ - first_ + 1) * 2 / 3 + kSpare;
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit raised = saved_;
    raised.rlim_cur = raised.rlim_max = std::max(saved_.rlim_max, needed);
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      // Raising the hard limit takes CAP_SYS_RESOURCE; up to it, the soft one will do.
      raised.rlim_cur = raised.rlim_max = saved_.rlim_max;
      EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0) << std::strerror(errno);
    }
    const std::size_t most = raised.rlim_cur > kSpare ? raised.rlim_cur - kSpare : 0;
    for (int port = first_; port <= last_ && fds_.size() < most; ++port) {
      if (port % 3 == 0) continue;
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
      if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          listen(fd, 1) == 0) {
        fds_.push_back(fd);
      } else if (fd >= 0) {
        close(fd);
      }
    }
  }
  ~HeldPorts() {
    for (const int fd : fds_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  HeldPorts(const HeldPorts&) = delete;
  HeldPorts& operator=(const HeldPorts&) = delete;

  [[nodiscard]] std::size_t held() const { return fds_.size(); }
  [[nodiscard]] std::size_t range() const { return static_cast<std::size_t>(last_ - first_ + 1); }

 private:
  int first_ = 0;
  int last_ = -1;
  rlimit saved_{};
  std::vector<int> fds_;
};

using ServerFreePort = ServerTest;

TEST_F(ServerFreePort, IsFreeWhereIperf3ListensThoughMostOfTheRangeIsHeldOnAnotherAddress) {
  // A port free on 127.0.0.1 alone is, here, more often than not one that iperf3, listening on
  // every address, cannot bind.
  PrivateNetwork network;
  if (!network.failure().empty()) GTEST_SKIP() << network.failure();
  HeldPorts ports;
  ASSERT_GT(ports.held() * 2, ports.range())
      << "only " << ports.held() << " ports of " << ports.range() << " held";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("server " + std::to_string(round));
    Session session = server({});
    ASSERT_TRUE(session.read_until([](const std::string& out) { return !out.empty(); }))
        << session.err();
    const std::string port = session.out();
    ASSERT_TRUE(std::regex_match(port, std::regex("[0-9]+"))) << port << session.err();
    track_iperf3(session);
    const Outcome client =
        run_tool({"network", "client", "-H", "127.0.0.1", "-p", port, "-d", "1"});
    EXPECT_EQ(client.status, 0) << client.err;
    EXPECT_TRUE(std::regex_match(client.out, std::regex(kClientResult))) << client.out;
    session.signal(SIGTERM);
    EXPECT_EQ(session.wait(), 1);
    EXPECT_EQ(session.err(), "");
  }
}

TEST_F(ServerFreePort, NeedsNoLocalhostInEtcHosts) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  // Each program runs in a mount namespace of its own, private, where a hosts file without
  // localhost is mounted over /etc/hosts; the machine's own stays as it was.
  const std::string machine_hosts = slurp("/etc/hosts");
  const std::string hosts = dir_.write("hosts", "127.0.1.1\tnode1\n");
  const std::string script =
      "mount --bind \"$1\" /etc/hosts || exit 99; grep -qw localhost /etc/hosts && exit 98;"
      " shift; exec \"$@\"";
  const auto without_localhost = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh",
                                     "-c",      script,    "no-localhost",  hosts,     tool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  Session session(without_localhost({"network", "server"}));
  ASSERT_TRUE(session.read_until([](const std::string& out) { return !out.empty(); }))
      << session.err();
  const std::string port = session.out();
  ASSERT_TRUE(std::regex_match(port, std::regex("[0-9]+"))) << port << session.err();
  track_iperf3(session);
  const Outcome client = run_process(
      without_localhost({"network", "client", "-H", "127.0.0.1", "-p", port, "-d", "1"}));
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_TRUE(std::regex_match(client.out, std::regex(kClientResult))) << client.out;
  session.signal(SIGTERM);
  EXPECT_EQ(session.wait(), 1);
  EXPECT_EQ(session.err(), "");
  EXPECT_EQ(slurp("/etc/hosts"), machine_hosts) << "the mount reached the machine";
}

}  // namespace
}  // namespace orvo::testing
