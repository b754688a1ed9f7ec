// Stands in for the N agents of one job step as the relay shows them (srun -l --input=all running
// `orvo-mesh __agent` on every node), for benchmarks of the run at scale on one machine:
//
//   mesh_agents_sim N
//
// At its start every task says hello ("node<t+1>", port 5201 + t); then every command read on its
// standard input gets, at once, the answers every task would give: ready to a serve, and to a run
// the client's and the server's end of every pair of the round, with made-up figures of a 10 Gbit/s
// network. Commands are read and messages written by the agents' own protocol code
// (mesh/agent_protocol), so that what it says is what the agents say; every frame's line is
// labelled "<t>: " as srun labels it, t padded to the width of the number of tasks. The end of its
// standard input ends it with status 0; a line that is no command ends it with status 1 and the
// reason on standard error.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "iperf/network_result.hpp"
#include "mesh/agent_protocol.hpp"

namespace {

namespace agent = orvo::mesh::agent;

constexpr std::uint16_t kFirstPort = 5201;
// Every task's port fits below 65536.
constexpr std::size_t kMaxTasks = 60000;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "mesh_agents_sim: %s\n", why.c_str());
  std::exit(1);
}

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) fail(std::string("write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A made-up measurement of the pair (client, server) in `round`: about 9.4 Gbit/s, a little
// different for every pair and round, with round trips of tens of microseconds.
orvo::iperf::NetworkResult result_of(std::size_t client, std::size_t server, std::uint64_t round) {
  const auto spread = static_cast<double>((client * 7919 + server * 104729 + round * 31) % 400);
  const double avg_bps = 9.2e9 + spread * 1e6;
  return {.min_bps = avg_bps * 0.96,
          .max_bps = avg_bps * 1.015,
          .avg_bps = avg_bps,
          .stdev_bps = avg_bps * 0.008,
          .min_ms = 0.018,
          .max_ms = 0.240 + spread * 1e-4,
          .avg_ms = 0.046 + spread * 1e-5,
          .jitter_ms = 0.004};
}

class Agents {
 public:
  explicit Agents(std::size_t tasks) : tasks_(tasks) {
    const std::size_t width = std::to_string(tasks).size();
    labels_.reserve(tasks);
    for (std::size_t t = 0; t < tasks; ++t) {
      const std::string number = std::to_string(t);
      labels_.push_back(std::string(width - number.size(), ' ') + number + ": ");
    }
  }

  void say_hello() {
    for (std::size_t t = 0; t < tasks_; ++t) {
      say(t, agent::HelloMessage{.node = "node" + std::to_string(t + 1),
                                 .port = static_cast<std::uint16_t>(kFirstPort + t)});
    }
    flush();
  }

  void answer(std::string_view line) {
    auto command = agent::parse_command(line);
    if (!command) fail(command.error().message());
    std::visit([this](const auto& c) { on(c); }, *command);
    flush();
  }

 private:
  void on(const agent::PeersCommand& peers) { peers_ = peers; }

  void on(const agent::ServeCommand& serve) {
    for (std::size_t t = 0; t < tasks_; ++t) say(t, agent::ReadyMessage{.round = serve.round});
  }

  void on(const agent::RunCommand& run) {
    std::vector<std::optional<std::size_t>> server_of(tasks_);
    for (std::size_t t = 0; t < tasks_; ++t) server_of[t] = run.server_of(t, tasks_);
    for (std::size_t t = 0; t < tasks_; ++t) {
      if (!server_of[t]) continue;
      agent::ClientMessage message;
      message.round = run.round;
      if (has_server(*server_of[t])) {
        message.result = result_of(t, *server_of[t], run.round);
      } else {
        message.error = "its server's node has no server";
      }
      say(t, message);
    }
    for (std::size_t t = 0; t < tasks_; ++t) {
      if (!server_of[t] || !has_server(*server_of[t])) continue;
      agent::ServerMessage message;
      message.round = run.round;
      message.result = result_of(t, *server_of[t], run.round);
      say(*server_of[t], message);
    }
  }

  [[nodiscard]] bool has_server(std::size_t task) const {
    return task < peers_.servers.size() && peers_.servers[task].has_value();
  }

  // The message's frames, each line labelled with the task.
  void say(std::size_t task, const agent::Message& message) {
    auto frames = agent::frame_message(message);
    if (!frames) fail(frames.error().message());
    std::string_view rest = *frames;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::size_t size = end == std::string_view::npos ? rest.size() : end + 1;
      out_.append(labels_[task]);
      out_.append(rest.substr(0, size));
      rest.remove_prefix(size);
    }
  }

  void flush() {
    write_all(out_);
    out_.clear();
  }

  std::size_t tasks_;
  std::vector<std::string> labels_;
  agent::PeersCommand peers_;
  std::string out_;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t tasks = 0;
  const std::string_view count = argc == 2 ? argv[1] : "";
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), tasks);
  if (count.empty() || error != std::errc{} || end != count.data() + count.size() || tasks == 0 ||
      tasks > kMaxTasks) {
    fail("usage: mesh_agents_sim N (1 to " + std::to_string(kMaxTasks) + " tasks)");
  }
  Agents agents(tasks);
  agents.say_hello();
  std::string pending;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(std::string("read: ") + std::strerror(errno));
    if (got == 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t line_end; (line_end = pending.find('\n', start)) != std::string::npos;
         start = line_end + 1) {
      agents.answer(std::string_view(pending).substr(start, line_end - start));
    }
    pending.erase(0, start);
  }
  return 0;
}
