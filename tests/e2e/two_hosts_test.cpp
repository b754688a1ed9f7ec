// Our server and our client on two "hosts": network namespaces joined by a veth pair whose link is
// shaped to 100 Mbit/s, so that the figures printed can be checked against a known rate.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/proc.hpp"
#include "support/process.hpp"
#include "support/source_tree.hpp"

namespace orvo::testing {
namespace {

// Addresses from the range set aside for benchmarking; they exist only inside the namespaces.
constexpr char kServerAddress[] = "198.18.0.1";
constexpr char kClientAddress[] = "198.18.0.2";

// Whether `name` is an executable in a directory of PATH.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

// Two namespaces, "server" and "client", with one veth pair between them and the egress of both
// ends limited by a token bucket. The namespaces (and with them the pair) are removed at
// destruction, whatever happened in between.
class ShapedLink {
 public:
  ShapedLink() {
    const std::string id = std::to_string(getpid());
    server_ns_ = "orvo-srv-" + id;
    client_ns_ = "orvo-cli-" + id;
    const std::string server_dev = "orvs" + id;
    const std::string client_dev = "orvc" + id;

    if (!on_path("ip") || !on_path("tc")) {
      cannot_make_ = "cannot make network namespaces: no ip or tc (iproute2) on PATH";
      return;
    }
    for (const std::string& ns : {server_ns_, client_ns_}) {
      const Outcome added = run_process({"ip", "netns", "add", ns});
      if (added.status != 0) {
        cannot_make_ =
            "cannot make network namespaces (root and CAP_SYS_ADMIN needed): " + added.err;
        return;
      }
      made_.push_back(ns);
    }
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", server_dev, "netns", server_ns_, "type", "veth", "peer", "name",
         client_dev, "netns", client_ns_},
        {"ip", "-n", server_ns_, "addr", "add", std::string(kServerAddress) + "/30", "dev",
         server_dev},
        {"ip", "-n", client_ns_, "addr", "add", std::string(kClientAddress) + "/30", "dev",
         client_dev},
        // Loopback too, as every host has it.
        {"ip", "-n", server_ns_, "link", "set", "lo", "up"},
        {"ip", "-n", client_ns_, "link", "set", "lo", "up"},
        {"ip", "-n", server_ns_, "link", "set", server_dev, "up"},
        {"ip", "-n", client_ns_, "link", "set", client_dev, "up"},
        {"ip", "netns", "exec", server_ns_, "tc", "qdisc", "add", "dev", server_dev, "root", "tbf",
         "rate", "100mbit", "burst", "64kb", "latency", "50ms"},
        {"ip", "netns", "exec", client_ns_, "tc", "qdisc", "add", "dev", client_dev, "root", "tbf",
         "rate", "100mbit", "burst", "64kb", "latency", "50ms"},
    };
    for (const std::vector<std::string>& step : steps) {
      const Outcome done = run_process(step);
      if (done.status != 0) {
        failure_ = step[0] + " " + step[1] + " ... " + step.back() + ": " + done.err;
        return;
      }
    }
  }

  ~ShapedLink() {
    for (const std::string& ns : made_) {
      const Outcome removed = run_process({"ip", "netns", "del", ns});
      EXPECT_EQ(removed.status, 0) << "namespace " << ns << " left behind: " << removed.err;
    }
  }

  ShapedLink(const ShapedLink&) = delete;
  ShapedLink& operator=(const ShapedLink&) = delete;

  // Why namespaces cannot be made here; empty when they could.
  [[nodiscard]] const std::string& cannot_make() const { return cannot_make_; }
  // What went wrong after the namespaces were made; empty when the link is ready.
  [[nodiscard]] const std::string& failure() const { return failure_; }

  // `argv` run inside the server's or the client's namespace.
  [[nodiscard]] std::vector<std::string> on_server(std::vector<std::string> argv) const {
    return inside(server_ns_, std::move(argv));
  }
  [[nodiscard]] std::vector<std::string> on_client(std::vector<std::string> argv) const {
    return inside(client_ns_, std::move(argv));
  }

 private:
  static std::vector<std::string> inside(const std::string& ns, std::vector<std::string> argv) {
    // ip execs the program itself, so the process started is the program.
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  std::string server_ns_;
  std::string client_ns_;
  std::vector<std::string> made_;
  std::string cannot_make_;
  std::string failure_;
};

TEST(TwoHosts, MeasuresTheRateOfAShapedLink) {
  ShapedLink link;
  if (!link.cannot_make().empty()) GTEST_SKIP() << link.cannot_make();
  ASSERT_EQ(link.failure(), "");

  Session server(link.on_server({tool_path(), "network", "server"}));
  ASSERT_TRUE(server.read_until([](const std::string& out) { return !out.empty(); }))
      << server.err();
  const std::string port = server.out();
  const std::vector<pid_t> iperf3 = children_of(server.pid());
  EXPECT_EQ(iperf3.size(), 1u);

  const Outcome client = run_process(link.on_client(
      {tool_path(), "network", "client", "-H", kServerAddress, "-p", port, "-d", "1", "--json"}));
  ASSERT_EQ(client.status, 0) << client.err;
  std::smatch average;
  ASSERT_TRUE(std::regex_search(client.out, average, std::regex("\"avg_bps\": ([0-9.e+]+)")))
      << client.out;
  const double mbps = std::strtod(average[1].str().c_str(), nullptr) / 1e6;
  EXPECT_GE(mbps, 85.0) << client.out;
  EXPECT_LE(mbps, 101.0) << client.out;

  // The server sends in a reverse test, so its report has round-trip times.
  EXPECT_TRUE(server.read_until("   Jitter: ")) << server.out();
  EXPECT_NE(server.out().find("\nLatency (approx.):\n   Min/Avg/Max: "), std::string::npos)
      << server.out();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 1);
  for (const pid_t pid : iperf3) EXPECT_TRUE(wait_ended(pid)) << "iperf3 " << pid << " runs on";
}

}  // namespace
}  // namespace orvo::testing
