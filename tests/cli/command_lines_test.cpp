// orvo-benchmark's command lines as other programs build them (apps/benchmark/network/
// command_lines.hpp, and orvo-mesh's use of it), parsed by the product's own command tree: each
// must hand the action exactly the settings it was built from, so a flag renamed in the
// definitions and not in the builder fails here.
#include "apps/benchmark/network/command_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/benchmark/root.hpp"
#include "apps/benchmark/settings.hpp"
#include "apps/mesh/benchmark_command_lines.hpp"
#include "cli/command.hpp"
#include "product_tree.hpp"

namespace orvo::cli::testing {
namespace {

using apps::benchmark::ClientSettings;
using apps::benchmark::ServerSettings;
namespace network = apps::benchmark::network;

constexpr char kProgram[] = "/opt/orvo/bin/orvo-benchmark";

// Runs a built command line, its program name dropped as execute() drops argv[0], through the
// product's tree, and expects one clean call of `path` with `settings`.
void expect_parsed(const std::vector<std::string>& line, const std::string& path,
                   const std::string& settings) {
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.front(), kProgram);
  const Outcome outcome = run_product_tree({line.begin() + 1, line.end()});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "");
  const std::vector<Call> expected{{.path = path, .settings = settings}};
  EXPECT_EQ(outcome.calls, expected);
}

TEST(BenchmarkCommandLines, ClientLineHandsTheClientItsSettings) {
  const std::vector<ClientSettings> cases{
      {.host = "198.18.0.2", .port = 5201, .duration = 5, .json_output = true},
      {.host = "node-7.cluster", .port = 1, .duration = 0, .json_output = false},
      {.host = "::1", .port = 65535, .duration = 2147483647, .json_output = true},
      // Words that look like flags or hold spaces are values all the same.
      {.host = "-j --port=9", .port = -1, .duration = 18446744073709551615U, .json_output = false},
      {.host = "", .port = 0, .duration = 1, .json_output = true},
  };
  for (const ClientSettings& settings : cases) {
    SCOPED_TRACE(describe(settings));
    expect_parsed(network::client_command_line(kProgram, settings), "orvo-benchmark network client",
                  describe(settings));
  }
}

TEST(BenchmarkCommandLines, ServerLineHandsTheServerItsSettings) {
  const std::vector<ServerSettings> cases{
      {},
      {.port = 0, .json_output = true, .no_print_port = false},
      {.port = 5201, .json_output = false, .no_print_port = true},
      {.port = -3, .json_output = true, .no_print_port = true},
  };
  for (const ServerSettings& settings : cases) {
    SCOPED_TRACE(describe(settings));
    expect_parsed(network::server_command_line(kProgram, settings), "orvo-benchmark network server",
                  describe(settings));
  }
}

// The names the builders use are the names the tree defines, long and short alike: a flag renamed
// in its definition alone shows here even where the builder does not spell that name.
TEST(BenchmarkCommandLines, FlagNamesAreTheTreesOwn) {
  apps::benchmark::CommandTree tree;
  const std::vector<std::string> client_words{std::string(network::kNetworkCommandName),
                                              std::string(network::kClientCommandName)};
  const std::vector<std::string> server_words{std::string(network::kNetworkCommandName),
                                              std::string(network::kServerCommandName)};
  const struct {
    const std::vector<std::string>& words;
    std::vector<network::FlagName> flags;
  } commands[] = {
      {client_words,
       {network::kClientHostFlag, network::kClientPortFlag, network::kClientDurationFlag,
        network::kClientJsonFlag}},
      {server_words,
       {network::kServerJsonFlag, network::kServerPortFlag, network::kServerNoPrintPortFlag}},
  };
  for (const auto& command : commands) {
    const Expected<Lookup> found = tree.root().find(command.words);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    const FlagSet& flags = found->command->flags();
    for (const network::FlagName& name : command.flags) {
      SCOPED_TRACE(name.name);
      const Flag* flag = flags.find(name.name);
      ASSERT_NE(flag, nullptr);
      EXPECT_EQ(flag->shorthand(), name.shorthand);
    }
  }
}

// What orvo-mesh runs on the nodes: a server writing JSON on a free or a given port with its port
// announced, and clients writing JSON against the address and port they are given.
TEST(MeshCommandLines, HandOrvoBenchmarkWhatTheMeshNeeds) {
  const orvo::mesh::BenchmarkCommandLines lines = apps::mesh::benchmark_command_lines();
  expect_parsed(lines.server(kProgram, 0), "orvo-benchmark network server",
                describe(ServerSettings{.port = 0, .json_output = true, .no_print_port = false}));
  expect_parsed(
      lines.server(kProgram, 40125), "orvo-benchmark network server",
      describe(ServerSettings{.port = 40125, .json_output = true, .no_print_port = false}));
  expect_parsed(lines.client(kProgram, "198.18.0.3", 40123, 30), "orvo-benchmark network client",
                describe(ClientSettings{
                    .host = "198.18.0.3", .port = 40123, .duration = 30, .json_output = true}));
}

}  // namespace
}  // namespace orvo::cli::testing
