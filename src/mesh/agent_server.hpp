// The server of an agent's node: orvo-benchmark's server, an instance of its own for every round,
// each on the port that the first one chose, and what each says as the protocol's messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/agent_protocol.hpp"
#include "mesh/result_stream.hpp"
#include "sys/event_loop.hpp"
#include "sys/process.hpp"

namespace orvo::mesh::agent {

// How long an instance asked to stop is given before its group is killed: the next one waits for
// its end, since it takes the same port.
inline constexpr std::chrono::milliseconds kServerStopGrace{1000};

struct NodeServerSettings {
  std::string node;  // its name, in the hello
  // The server's command line on `port` (0: a free one of its choice).
  std::function<std::vector<std::string>(std::uint16_t port)> command_line;
  std::chrono::seconds port_limit{15};
  std::chrono::milliseconds port_pause{100};
  std::string address{};  // where the server is reached, in the hello; empty: the run knows
  // Why the node can have no server at all (the interface the run named has no address here):
  // start() says hello with it as down and starts none.
  std::string unusable{};
};

// The instances, one alive at a time. The first starts on a free port and says hello with it (or
// why it has none: its own last line of standard error, or "announced no port within 15 s"); it is
// given to no round until a serve. serve(R) gives round R the live instance when it is fresh (it
// has been given no round and has had no test) and says ready at once, or once it announces its
// port; otherwise the live one is stopped and, once it has ended, a new one started on the same
// port for R, ready once it has announced the port, or ready with down and why it has none (then
// nothing more is said of round R). The first result of the instance of round R is round R's
// test: {"server": R, "result": ...}; an instance that ends on its own before it gives one says
// {"server": R, "error": "the server ended: <why>"}. Whatever else an instance writes is of no
// round. Once an instance has had its test it is stopped and a fresh one started, given no round,
// so that the next serve is ready at once.
//
// Use it on the loop's thread; handlers may call any member but must not destroy it.
class NodeServer {
 public:
  using OnMessage = std::function<void(Message message)>;
  using OnEnded = std::function<void()>;

  // `on_message` gets every message; `on_ended` is called once stop() has been asked and no
  // instance runs any more.
  NodeServer(sys::EventLoop& loop, NodeServerSettings settings, OnMessage on_message,
             OnEnded on_ended);
  ~NodeServer();
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  // Starts the first instance.
  void start();

  // Gives round `round` an instance of its own.
  void serve(std::uint64_t round);

  // Stops the live instance (SIGTERM, killed kServerStopGrace later) and starts no other.
  void stop();
  // Kills the live instance now.
  void kill();
  // Whether no instance runs.
  [[nodiscard]] bool ended() const noexcept;

  // Looks whether the live instance has ended, for kernels without pidfd.
  void check_end();

 private:
  struct Instance;

  void start_instance(std::uint16_t port, std::optional<std::uint64_t> round);
  void on_output(Instance& instance, std::string_view bytes);
  // What the stream holds now, taken: the port (when it had none before), results, its failure.
  void take_stream(Instance& instance, bool had_port);
  void on_port(Instance& instance);
  void on_result(Instance& instance, iperf::NetworkResult result);
  void on_end(Instance& instance, sys::ProcessEnd end);
  void fail_before_port(Instance& instance, std::string cause);
  void fail_test(Instance& instance, std::string cause);
  void stop_instance(Instance& instance);
  [[nodiscard]] bool fresh(const Instance& instance) const noexcept;
  void retire_live();

  sys::EventLoop& loop_;
  NodeServerSettings settings_;
  OnMessage on_message_;
  OnEnded on_ended_;
  std::optional<std::uint16_t> port_;  // the first instance's, every instance's from then on
  bool hello_sent_ = false;
  std::string down_;  // why the node has no server, when its first instance gave no port
  std::unique_ptr<Instance> live_;
  std::vector<std::unique_ptr<Instance>> retired_;  // ended, to go once their handlers returned
  std::optional<sys::EventLoop::Id> retire_timer_;
  std::optional<std::uint64_t> pending_round_;  // a serve waiting for the live one's end
  bool spare_wanted_ = false;  // a fresh instance to start once the live one has ended
  bool stopping_ = false;      // stop(): no more instances
};

}  // namespace orvo::mesh::agent
