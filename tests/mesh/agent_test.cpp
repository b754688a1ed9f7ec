// The built `orvo-mesh __agent`, driven as the run drives it: commands on its standard input, its
// messages read back from its standard output, with the real orvo-benchmark and iperf3 on
// loopback, and fake iperf3 servers only for what a real one cannot be made to do.
#include "mesh/agent.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "mesh/agent_protocol.hpp"
#include "support/proc.hpp"
#include "support/process.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::mesh::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

using Messages = std::vector<Message>;

// What an agent has written so far, its complete lines read back as the run reads them.
Messages messages_in(const std::string& out) {
  Messages messages;
  LabelledReader reader(
      [&](std::size_t, Expected<Message> message) {
        if (message) {
          messages.push_back(std::move(*message));
        } else {
          ADD_FAILURE() << message.error().message();
        }
      },
      [](std::string_view line) { ADD_FAILURE() << "a line that no frame is: " << line; });
  std::string_view rest = out;
  for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    reader.feed("0: " + std::string(rest.substr(0, end + 1)));
    rest.remove_prefix(end + 1);
  }
  return messages;
}

template <class Kind>
std::vector<Kind> of_kind(const Messages& messages) {
  std::vector<Kind> found;
  for (const Message& message : messages) {
    if (const Kind* kind = std::get_if<Kind>(&message)) found.push_back(*kind);
  }
  return found;
}

template <class Kind>
std::vector<Kind> of_round(const Messages& messages, std::uint64_t round) {
  std::vector<Kind> found;
  for (const Kind& message : of_kind<Kind>(messages)) {
    if (message.round == round) found.push_back(message);
  }
  return found;
}

// One agent, as srun would start it: its task and node in the environment, its standard input a
// pipe that the test writes the run's commands to.
class AgentProcess {
 public:
  AgentProcess(std::size_t task, const std::string& node, std::vector<std::string> env,
               const std::vector<std::string>& flags = {}) {
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
    env.push_back("SLURM_PROCID=" + std::to_string(task));
    env.push_back("SLURMD_NODENAME=" + node);
    std::vector<std::string> argv{ORVO_MESH_BINARY, std::string(kAgentCommandName)};
    argv.insert(argv.end(), flags.begin(), flags.end());
    session_ = std::make_unique<testing::Session>(
        std::move(argv), testing::ProcessOptions{.env = std::move(env), .stdin_fd = input[0]});
    ::close(input[0]);
    input_ = input[1];
  }
  ~AgentProcess() { close_input(); }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  void send(const Command& command) const {
    const std::string line = command_line(command);
    ASSERT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // Reads until `done` holds of the messages so far (at most `timeout_s`); the messages then.
  Messages await(const std::function<bool(const Messages&)>& done, int timeout_s = 30) {
    const bool held = session_->read_until(
        [&](const std::string& out) { return done(messages_in(out)); }, timeout_s);
    EXPECT_TRUE(held) << "the agent wrote: " << session_->out() << session_->err();
    return messages();
  }

  // Its hello, once it has come.
  HelloMessage hello() {
    const Messages said =
        await([](const Messages& m) { return !of_kind<HelloMessage>(m).empty(); });
    const std::vector<HelloMessage> hellos = of_kind<HelloMessage>(said);
    return hellos.empty() ? HelloMessage{} : hellos.front();
  }

  // Its ready of `round`, once it has come.
  ReadyMessage ready(std::uint64_t round) {
    const Messages said =
        await([&](const Messages& m) { return !of_round<ReadyMessage>(m, round).empty(); });
    const std::vector<ReadyMessage> readies = of_round<ReadyMessage>(said, round);
    return readies.empty() ? ReadyMessage{} : readies.front();
  }

  [[nodiscard]] Messages messages() const { return messages_in(session_->out()); }
  [[nodiscard]] testing::Session& session() { return *session_; }

 private:
  std::unique_ptr<testing::Session> session_;
  int input_ = -1;
};

class AgentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every process an agent starts inherits this mark, so that what is left of one is found.
    mark_ = "ORVO_AGENT_TEST=" + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    EXPECT_THAT(testing::iperf3_left_behind("ORVO_AGENT_TEST", mark_.substr(16)), IsEmpty());
  }

  std::unique_ptr<AgentProcess> agent(std::size_t task, const std::string& node,
                                      std::vector<std::string> env = {},
                                      const std::vector<std::string>& flags = {}) {
    env.push_back(mark_);
    return std::make_unique<AgentProcess>(task, node, std::move(env), flags);
  }

  static bool measured(const TestEnd& end) {
    return end.error.empty() && end.result && end.result->error_text.empty() &&
           end.result->avg_bps > 0;
  }

  std::string mark_;
};

// The agent's one server child: orvo-benchmark's server, between tests.
pid_t server_of(AgentProcess& agent) {
  const std::vector<pid_t> children = testing::children_of(agent.session().pid());
  return children.size() == 1 ? children.front() : -1;
}

TEST_F(AgentRun, TwoAgentsMeasureEachOtherWithAServerOfItsOwnEachRound) {
  const std::unique_ptr<AgentProcess> first = agent(0, "node1");
  const std::unique_ptr<AgentProcess> second = agent(1, "node2");
  const HelloMessage hello_first = first->hello();
  const HelloMessage hello_second = second->hello();
  EXPECT_EQ(hello_first.node, "node1");
  EXPECT_EQ(hello_second.node, "node2");
  ASSERT_TRUE(hello_first.port && hello_second.port) << hello_first.down << hello_second.down;
  EXPECT_TRUE(testing::is_listening(*hello_first.port));
  const PeersCommand peers{{ServerAddress{"127.0.0.1", *hello_first.port},
                            ServerAddress{"127.0.0.1", *hello_second.port}}};
  std::vector<pid_t> servers_of_round_1;
  for (std::uint64_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (AgentProcess* each : {first.get(), second.get()}) {
      if (round == 1) each->send(peers);
      each->send(ServeCommand{round});
    }
    for (AgentProcess* each : {first.get(), second.get()}) {
      EXPECT_EQ(each->ready(round), ReadyMessage{.round = round});
      if (round == 1) servers_of_round_1.push_back(server_of(*each));
    }
    if (round == 2) {
      // A fresh instance on the same port: the round-1 one has gone.
      for (std::size_t task = 0; task < 2; ++task) {
        EXPECT_FALSE(testing::is_running(servers_of_round_1[task]));
        EXPECT_TRUE(testing::is_listening(task == 0 ? *hello_first.port : *hello_second.port));
      }
    }
    for (AgentProcess* each : {first.get(), second.get()}) {
      each->send(RunCommand{.round = round, .duration = 1, .shift = 1});
    }
    for (AgentProcess* each : {first.get(), second.get()}) {
      const Messages said = each->await([&](const Messages& m) {
        return !of_round<ClientMessage>(m, round).empty() &&
               !of_round<ServerMessage>(m, round).empty();
      });
      const std::vector<ClientMessage> clients = of_round<ClientMessage>(said, round);
      const std::vector<ServerMessage> servers = of_round<ServerMessage>(said, round);
      ASSERT_THAT(clients, SizeIs(1));
      ASSERT_THAT(servers, SizeIs(1));
      EXPECT_TRUE(measured(clients.front())) << clients.front().error;
      EXPECT_TRUE(measured(servers.front())) << servers.front().error;
    }
  }
  for (AgentProcess* each : {first.get(), second.get()}) {
    const pid_t server = server_of(*each);
    each->close_input();
    EXPECT_EQ(each->session().wait(), 0);
    EXPECT_EQ(each->session().err(), "");
    EXPECT_FALSE(testing::is_running(server));
    // Nothing more than each round's ready, client and server, after the hello.
    EXPECT_THAT(each->messages(), SizeIs(7));
  }
}

// The last line that orvo-benchmark's server writes on standard error with `env`, run alone.
std::string server_failure(const std::vector<std::string>& env) {
  const testing::Outcome alone =
      testing::run_process({ORVO_BINARY, "network", "server", "-j", "-p", "0"}, {.env = env});
  std::string_view text = alone.err;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::size_t start = text.find_last_of('\n');
  return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
}

TEST_F(AgentRun, SaysWhyItsServerCannotStartInItsHelloAndEachReady) {
  testing::TempDir empty;
  struct Case {
    std::string name;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"no iperf3 on PATH", {"PATH=" + empty.path().string()}},
      {"an iperf3 that fails as it starts",
       {"PATH=" + testing::source_path("tests/fixtures/fake-iperf3") + ":/usr/bin:/bin",
        "FAKE_IPERF3_STDERR=iperf3: error - unable to start listener for connections\n",
        "FAKE_IPERF3_EXIT=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cause = server_failure(c.env);
    ASSERT_THAT(cause, Not(IsEmpty()));
    const std::unique_ptr<AgentProcess> lone = agent(0, "node1", c.env);
    EXPECT_EQ(lone->hello(), (HelloMessage{.node = "node1", .down = cause}));
    lone->send(PeersCommand{{std::nullopt}});
    for (std::uint64_t round = 1; round <= 2; ++round) {
      lone->send(ServeCommand{round});
      EXPECT_EQ(lone->ready(round), (ReadyMessage{.round = round, .down = cause}));
    }
    lone->close_input();
    EXPECT_EQ(lone->session().wait(), 0);
    EXPECT_EQ(lone->session().err(), "");
  }
}

// With an interface named, the agent gives its own address on it; without such an interface it
// has no server and runs no client, and says why in each answer.
TEST_F(AgentRun, GivesItsAddressOnTheInterfaceOrWhyItHasNone) {
  const std::unique_ptr<AgentProcess> looped = agent(0, "node1", {}, {"--interface", "lo"});
  const HelloMessage hello = looped->hello();
  EXPECT_EQ(hello.address, "127.0.0.1");
  EXPECT_TRUE(hello.port.has_value());
  EXPECT_EQ(hello.down, "");
  looped->close_input();
  EXPECT_EQ(looped->session().wait(), 0);

  const std::string cause = "no interface orvo-none0 on this host";
  const std::unique_ptr<AgentProcess> lone = agent(0, "node1", {}, {"--interface", "orvo-none0"});
  EXPECT_EQ(lone->hello(), (HelloMessage{.node = "node1", .down = cause}));
  lone->send(PeersCommand{{std::nullopt, ServerAddress{.address = "127.0.0.1", .port = 9}}});
  lone->send(ServeCommand{1});
  EXPECT_EQ(lone->ready(1), (ReadyMessage{.round = 1, .down = cause}));
  lone->send(RunCommand{.round = 1, .duration = 1, .shift = 1});
  const Messages said =
      lone->await([](const Messages& m) { return !of_round<ClientMessage>(m, 1).empty(); });
  const std::vector<ClientMessage> client = of_round<ClientMessage>(said, 1);
  ASSERT_EQ(client.size(), 1U);
  EXPECT_EQ(client[0].error, cause);
  EXPECT_FALSE(client[0].result.has_value());
  lone->close_input();
  EXPECT_EQ(lone->session().wait(), 0);
  EXPECT_EQ(lone->session().err(), "");
}

TEST_F(AgentRun, EndsItsChildrenAndItselfOnSigterm) {
  const std::unique_ptr<AgentProcess> first = agent(0, "node1");
  const std::unique_ptr<AgentProcess> second = agent(1, "node2");
  const HelloMessage hello_first = first->hello();
  const HelloMessage hello_second = second->hello();
  ASSERT_TRUE(hello_first.port && hello_second.port);
  for (AgentProcess* each : {first.get(), second.get()}) {
    each->send(PeersCommand{{ServerAddress{"127.0.0.1", *hello_first.port},
                             ServerAddress{"127.0.0.1", *hello_second.port}}});
    each->send(ServeCommand{1});
    (void)each->ready(1);
    each->send(RunCommand{.round = 1, .duration = 20, .shift = 1});
  }
  // Both tests under way: a client and a server below each agent.
  bool under_way = false;
  for (int tries = 0; tries < 100 && !under_way; ++tries) {
    under_way = testing::iperf3_with_environment("ORVO_AGENT_TEST", mark_.substr(16)).size() >= 4;
    if (!under_way) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(under_way);
  const auto signalled = std::chrono::steady_clock::now();
  for (AgentProcess* each : {first.get(), second.get()}) each->session().signal(SIGTERM);
  for (AgentProcess* each : {first.get(), second.get()}) {
    EXPECT_EQ(each->session().wait(), 1);
    EXPECT_EQ(each->session().err(), "");
  }
  // Within the children's grace, far from the tests' 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
}

// Slurm signals a job's steps and its batch script apart, and a step's tasks more than once: an
// agent signalled waits a while for the run to close its input (the run has then taken its own
// signal), and ends as signalled either way.
TEST_F(AgentRun, AfterASignalWaitsAWhileForItsInputToEnd) {
  struct Case {
    const char* name;
    int signals;
    bool input_closed;
  };
  for (const Case& c : {Case{"its input left open", 1, false},
                        Case{"signalled twice, its input left open", 2, false},
                        Case{"its input closed after the signal", 1, true}}) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<AgentProcess> node = agent(0, "node1");
    ASSERT_TRUE(node->hello().port);
    const auto signalled = std::chrono::steady_clock::now();
    for (int i = 0; i < c.signals; ++i) node->session().signal(SIGTERM);
    if (c.input_closed) node->close_input();
    EXPECT_EQ(node->session().wait(), 1);
    EXPECT_EQ(node->session().err(), "");
    if (!c.input_closed) {
      EXPECT_GE(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(450));
    }
  }
}

// What iperf3 -s -J writes for one test, short.
std::string tiny_report(int mbps) {
  return R"({"intervals":[{"streams":[{"bits_per_second":)" + std::to_string(mbps) +
         R"(e6,"rtt":7}]}]})";
}

TEST_F(AgentRun, SendsALateServerResultForItsOwnRoundOnly) {
  // Each server instance reports two tests, the first once the test lets it go on: the second is
  // what a later test against the same instance would be, and belongs to no round.
  testing::TempDir dir;
  const std::string go = dir.file("go");
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  const int go_ahead = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(go_ahead, 0);
  const std::string script =
      dir.write("script", "read " + go + "\ntext " + tiny_report(5) + "\\n\ntext " +
                              tiny_report(6) + "\\n\nsleep 30\n");
  const std::unique_ptr<AgentProcess> lone =
      agent(0, "node1",
            {"PATH=" + testing::source_path("tests/fixtures/fake-iperf3-server") + ":/usr/bin:/bin",
             "FAKE_IPERF3_SCRIPT=" + script});
  const HelloMessage hello = lone->hello();
  ASSERT_TRUE(hello.port) << hello.down;
  lone->send(PeersCommand{{ServerAddress{"127.0.0.1", *hello.port}}});
  for (std::uint64_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    lone->send(ServeCommand{round});
    EXPECT_EQ(lone->ready(round), ReadyMessage{.round = round});
    // No client of its own in this round: only its server is measured.
    lone->send(RunCommand{.round = round, .duration = 1, .pairs = {}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_THAT(of_round<ServerMessage>(lone->messages(), round), IsEmpty());
    ASSERT_EQ(::write(go_ahead, "g", 1), 1);
    const Messages said =
        lone->await([&](const Messages& m) { return !of_round<ServerMessage>(m, round).empty(); });
    const std::vector<ServerMessage> servers = of_round<ServerMessage>(said, round);
    ASSERT_THAT(servers, SizeIs(1));
    ASSERT_TRUE(servers.front().result) << servers.front().error;
    EXPECT_DOUBLE_EQ(servers.front().result->avg_bps, 5e6);
  }
  // The second report of either instance was said of no round.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lone->close_input();
  EXPECT_EQ(lone->session().wait(), 0);
  EXPECT_EQ(lone->session().err(), "");
  EXPECT_THAT(of_kind<ServerMessage>(lone->messages()), SizeIs(2));
  EXPECT_THAT(of_kind<ClientMessage>(lone->messages()), IsEmpty());
  ::close(go_ahead);
}

TEST_F(AgentRun, RefusesToRunWithoutItsTaskOrNode) {
  struct Case {
    std::vector<std::string> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"SLURM_PROCID=", "SLURMD_NODENAME=node1"}, "Error: SLURM_PROCID is not set\n"},
      {{"SLURM_PROCID=0", "SLURMD_NODENAME="}, "Error: SLURMD_NODENAME is not set\n"},
      {{"SLURM_PROCID=one", "SLURMD_NODENAME=node1"},
       "Error: SLURM_PROCID is not a task number: one\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const testing::Outcome outcome =
        testing::run_process({ORVO_MESH_BINARY, std::string(kAgentCommandName)}, {.env = c.env});
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.status, 1);
  }
}

}  // namespace
}  // namespace orvo::mesh::agent
