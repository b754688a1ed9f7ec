// What orvo-mesh and its agents say to each other. One agent runs on every node, all of them the
// tasks of one job step (task t on node t of the run): the run writes commands on the step's
// standard input, which reaches every agent, and each agent answers on its standard output, which
// the launcher relays with every line labelled by its task ("12: ..."). The whole protocol is
// here, both ends: the command lines and messages as values, how each is written and how each is
// read back.
//
// A command is one JSON object on a line of its own. A message is one JSON object too, written as
// frames: lines of at most kMaxFrameBytes, each "+<piece>" but the last, "=<piece>", so that the
// relay, which cuts lines at 1024 bytes, never cuts one itself.
//
// The conversation of one run:
//   agent  {"hello": "<node>", "port": P}      or {"hello": "<node>", "down": "<cause>"}
//   run    {"peers": [["<address>", P], null, ...]}     every task's server, by task (null: none)
//   then, a round R at a time (R counts from 1, rounds and retries alike):
//   run    {"serve": R}                         a server of its own for round R on every node
//   agent  {"ready": R}                         or {"ready": R, "down": "<cause>"}
//   run    {"run": R, "duration": D, "shift": K}  task t's client measures task (t+K) mod N's
//          {"run": R, "duration": D, "pairs": [[C, S], ...]}  or just these pairs (C's client, S's
//                                                 server); a task named in none has no client
//   agent  {"client": R, "result": {...}}       or {"client": R, "error": "<cause>"}; a result
//                                               with "error" too: the client failed after it ran
//   agent  {"server": R, "result": {...}}       or {"server": R, "error": "<cause>"}: the one test
//                                               of the server of round R, whenever it comes
// The end of the run's standard input ends every agent. A result's object is the one of
// iperf/result_json; a server of round R serves no other round, so that its result is proven the
// test of round R, however late it comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "iperf/network_result.hpp"
#include "mesh/schedule.hpp"

namespace orvo::mesh::agent {

// The longest frame an agent writes, its '+' or '=' and line break included.
inline constexpr std::size_t kMaxFrameBytes = 1000;

// The longest message the run reads from one task, and the longest line it holds: beyond it, what
// comes is no message. A result is a few hundred bytes; the run may hold a message begun for every
// task at once, so this times the tasks bounds what their output can cost it.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 10;

// The longest command an agent reads: a round's pairs listed one by one for 10,000 nodes take
// about 150 KB.
inline constexpr std::size_t kMaxCommandBytes = std::size_t{4} << 20;

// The hidden command of orvo-mesh that runs an agent ("orvo-mesh __agent").
inline constexpr std::string_view kAgentCommandName = "__agent";

// --- commands, the run to every agent ---

struct ServerAddress {
  std::string address;
  std::uint16_t port = 0;
  friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

struct PeersCommand {
  std::vector<std::optional<ServerAddress>> servers;  // by task
  friend bool operator==(const PeersCommand&, const PeersCommand&) = default;
};

struct ServeCommand {
  std::uint64_t round = 0;
  friend bool operator==(const ServeCommand&, const ServeCommand&) = default;
};

struct RunCommand {
  std::uint64_t round = 0;
  std::uint64_t duration = 0;
  std::optional<std::size_t> shift{};  // every task's client, to task (t + shift) mod N
  std::vector<Pair> pairs{};           // else these pairs only
  friend bool operator==(const RunCommand&, const RunCommand&) = default;

  // The server task that task `task` of `tasks` measures in this round, if any: none for a task
  // beyond the tasks, one named as no pair's client, or one whose server would be itself or a
  // task beyond the tasks (a shift that is a multiple of `tasks`, a pair such as [2, 2]). With
  // pairs, the first that names `task` as its client.
  [[nodiscard]] std::optional<std::size_t> server_of(std::size_t task, std::size_t tasks) const;
};

using Command = std::variant<PeersCommand, ServeCommand, RunCommand>;

// The command's line, line break included.
[[nodiscard]] std::string command_line(const Command& command);

// A line of the run's standard input, line break excluded. Fails with "not a command: <why>".
[[nodiscard]] Expected<Command> parse_command(std::string_view line);

// --- messages, an agent to the run ---

struct HelloMessage {
  std::string node;  // its node's name, as the launcher calls it
  std::optional<std::uint16_t> port{};
  std::string down{};  // why it has no server, when it has none
  // Where its server is reached when the run named an interface: the node's own address on it.
  std::string address{};
  friend bool operator==(const HelloMessage&, const HelloMessage&) = default;
};

struct ReadyMessage {
  std::uint64_t round = 0;
  std::string down{};  // why it has no server this round, when it has none
  friend bool operator==(const ReadyMessage&, const ReadyMessage&) = default;
};

// How one side of a round's test ended: its result, its failure, or both (a result with an
// "error" of its own: the test failed after it ran; `error` then is empty).
struct TestEnd {
  std::uint64_t round = 0;
  std::optional<iperf::NetworkResult> result{};
  std::string error{};
  friend bool operator==(const TestEnd&, const TestEnd&) = default;
};

struct ClientMessage : TestEnd {};
struct ServerMessage : TestEnd {};

using Message = std::variant<HelloMessage, ReadyMessage, ClientMessage, ServerMessage>;

// The message's frames, ready to be written. Fails only when a figure of a result is no finite
// number (json::require_finite's error): the agent says so in the message's "error" instead.
// A message whose JSON would pass kMaxMessageBytes, which the run would refuse, goes out with
// each of its texts (node, down, error, the result's error) cut to its first 4 KiB, at the
// start of a character, and "..." after them.
[[nodiscard]] Expected<std::string> frame_message(const Message& message);

// A message's JSON object, unframed. Fails with "not a message: <why>".
[[nodiscard]] Expected<Message> parse_message(std::string_view json);

// A line of the relay's output (line break excluded) split into its task and the task's own text:
// "12: text" and "  3: text" (leading spaces pad the number), and "5:" for a task's empty line.
// Nothing when the line has no such label (the launcher's own line, "srun: error: ...").
[[nodiscard]] std::optional<std::pair<std::size_t, std::string_view>> split_label(
    std::string_view line);

// The relay's output (srun's, with every line labelled "<task>: " and leading spaces before the
// task's number) read back as it comes: each task's frames joined into its messages. A line with
// no label is the launcher's own (srun's "srun: error: ..."), handed on whole. Memory is bounded:
// a task's message beyond kMaxMessageBytes, a frame that is neither '+' nor '=', or a message that
// cannot be read fails that task's stream (on_message with the error), and its lines are ignored
// from then on; the other tasks' streams go on. A line is held up to kMaxMessageBytes: one longer
// still fails its task with "a line longer than 65536 bytes", or, when it has no label, hands its
// first kMaxMessageBytes bytes to on_own_line; the rest of it is skipped up to its line break.
// Errors of a frame: "a frame that begins with neither '+' nor '=': \"<its start>\"" and "a
// message longer than 65536 bytes"; of a message: parse_message's.
class LabelledReader {
 public:
  using OnMessage = std::function<void(std::size_t task, Expected<Message> message)>;
  using OnOwnLine = std::function<void(std::string_view line)>;

  LabelledReader(OnMessage on_message, OnOwnLine on_own_line);

  // Takes the next bytes; calls the handlers for every line completed, in the order of the lines.
  void feed(std::string_view bytes);

 private:
  struct TaskStream {
    std::string open;  // the frames of a message begun, not ended
    bool failed = false;
  };

  void take_line(std::string_view line);
  void take_long_line(std::string_view start);
  void fail_task(std::size_t task, TaskStream& stream, std::string why);

  OnMessage on_message_;
  OnOwnLine on_own_line_;
  std::string line_;       // the line being read, at most kMaxMessageBytes
  bool skipping_ = false;  // the rest of a line too long, up to its line break
  std::map<std::size_t, TaskStream> tasks_;
};

}  // namespace orvo::mesh::agent
