// Our server and our client against each other on loopback, each with the iperf3 first on PATH:
// the whole path a cluster uses, in every output form, whoever built the program and whatever
// runs it (the arm64 tests run both, and iperf3, under qemu).
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "e2e/server_harness.hpp"
#include "support/process.hpp"

namespace orvo::testing {
namespace {

const std::string kNumber = "[0-9][0-9.e+]*";

// The JSON form of a result, its round-trip figures `ms` (a pattern).
std::string json_result(const std::string& ms) {
  return "\\{\n  \"min_bps\": " + kNumber + ",\n  \"max_bps\": " + kNumber +
         ",\n  \"avg_bps\": " + kNumber + ",\n  \"stdev_bps\": " + kNumber +
         ",\n  \"min_ms\": " + ms + ",\n  \"max_ms\": " + ms + ",\n  \"avg_ms\": " + ms +
         ",\n  \"jitter_ms\": " + ms + "\n\\}\n";
}

using Loopback = ServerTest;

TEST_F(Loopback, OurServerPrintsEachTestOfOurClientInEitherForm) {
  Session session = server({"--json"});
  const int port = read_port(session);
  ASSERT_GT(port, 0) << session.err();
  track_iperf3(session);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> client = {
      "network", "client", "-H", "127.0.0.1", "-p", std::to_string(port), "-d", "1"};

  const Outcome text = run_tool(client);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "Network benchmark results for " + address + "\n");
  // The client receives, so it sees no round trips and prints no latency block.
  const std::string figure = "[0-9]+\\.[0-9]{2}";
  EXPECT_TRUE(std::regex_match(
      text.out, std::regex("Bandwidth:\n   Min/Avg/Max: " + figure + "/" + figure + "/" + figure +
                           " [MG]bps\n   Stdev: " + figure + " [MG]bps\n")))
      << text.out;

  std::vector<std::string> json_client = client;
  json_client.push_back("--json");
  const Outcome json = run_tool(json_client);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  EXPECT_TRUE(std::regex_match(json.out, std::regex(json_result("0")))) << json.out;

  // The server sends, and prints one result a test: the port, then both.
  ASSERT_TRUE(session.read_until([](const std::string& out) {
    const std::size_t first = out.find("\n}\n");
    return first != std::string::npos && out.find("\n}\n", first + 3) != std::string::npos;
  })) << session.out();
  EXPECT_TRUE(std::regex_match(
      session.out(),
      std::regex(std::to_string(port) + json_result(kNumber) + json_result(kNumber))))
      << session.out();
  session.signal(SIGTERM);
  EXPECT_EQ(session.wait(), 1);
  EXPECT_EQ(session.err(), "");
}

}  // namespace
}  // namespace orvo::testing
