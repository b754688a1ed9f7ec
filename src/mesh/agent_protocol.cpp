// The agents' protocol: commands and messages written as one-line JSON, read back with Boost.JSON,
// messages cut into frames and joined again from the relay's labelled lines.
#include "mesh/agent_protocol.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cassert>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "iperf/result_json.hpp"
#include "json/writer.hpp"

namespace orvo::mesh::agent {
namespace {

// --- writing ---

// Appends `"key":` after a comma unless it is the object's first member.
void append_key(std::string& out, std::string_view key) {
  // Callers always start `out` with "{", so `back()` has a byte to read. A '{' there means no
  // member yet, so no comma goes before the key.
  if (out.back() != '{') out += ',';
  json::append_string(out, key);
  out += ':';
}

// `std::to_string` of an unsigned value writes plain decimal digits with no sign, which is a valid
// JSON number.
void append_unsigned(std::string& out, std::uint64_t value) { out += std::to_string(value); }

void append_member(std::string& out, std::string_view key, std::uint64_t value) {
  append_key(out, key);
  append_unsigned(out, value);
}

void append_member(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  json::append_string(out, value);
}

// Writes one entry per task in task order, so the reader can take each array index as the task. A
// task with no server becomes `null`, for example {"peers":[["a",5201],null]}.
std::string peers_json(const PeersCommand& peers) {
  std::string out = "{";
  append_key(out, "peers");
  out += '[';
  for (std::size_t i = 0; i < peers.servers.size(); ++i) {
    if (i > 0) out += ',';
    const std::optional<ServerAddress>& server = peers.servers[i];
    if (!server) {
      out += "null";
      continue;
    }
    out += '[';
    json::append_string(out, server->address);
    out += ',';
    append_unsigned(out, server->port);
    out += ']';
  }
  out += "]}";
  return out;
}

std::string serve_json(const ServeCommand& serve) {
  std::string out = "{";
  append_member(out, "serve", serve.round);
  out += '}';
  return out;
}

// Only one plan is written. A set `shift` hides `pairs`, for example
// {"run":3,"duration":10,"shift":1}. Without a shift, "pairs" is always written, even as an empty
// array, because run_of needs exactly one of the two keys.
std::string run_json(const RunCommand& run) {
  std::string out = "{";
  append_member(out, "run", run.round);
  append_member(out, "duration", run.duration);
  if (run.shift) {
    append_member(out, "shift", *run.shift);
  } else {
    append_key(out, "pairs");
    out += '[';
    for (std::size_t i = 0; i < run.pairs.size(); ++i) {
      if (i > 0) out += ',';
      out += '[';
      append_unsigned(out, run.pairs[i].client);
      out += ',';
      append_unsigned(out, run.pairs[i].server);
      out += ']';
    }
    out += ']';
  }
  out += '}';
  return out;
}

// Empty texts and a missing port are left out. hello_of then rejects a hello that has neither
// "port" nor "down".
std::string hello_json(const HelloMessage& hello) {
  std::string out = "{";
  append_member(out, "hello", hello.node);
  if (hello.port) append_member(out, "port", *hello.port);
  if (!hello.down.empty()) append_member(out, "down", hello.down);
  if (!hello.address.empty()) append_member(out, "address", hello.address);
  out += '}';
  return out;
}

std::string ready_json(const ReadyMessage& ready) {
  std::string out = "{";
  append_member(out, "ready", ready.round);
  if (!ready.down.empty()) append_member(out, "down", ready.down);
  out += '}';
  return out;
}

// `side` ("client" or "server") is the key that holds the round. format_json_line can fail on a
// result's figures, and that error is returned instead of a partial line.
Expected<std::string> test_end_json(std::string_view side, const TestEnd& end) {
  std::string out = "{";
  append_member(out, side, end.round);
  if (end.result) {
    Expected<std::string> result = iperf::format_json_line(*end.result);
    if (!result) return std::unexpected(std::move(result.error()));
    append_key(out, "result");
    out += *result;
  }
  if (!end.error.empty()) append_member(out, "error", end.error);
  out += '}';
  return out;
}

Expected<std::string> message_json(const Message& message) {
  struct Writer {
    Expected<std::string> operator()(const HelloMessage& m) const { return hello_json(m); }
    Expected<std::string> operator()(const ReadyMessage& m) const { return ready_json(m); }
    Expected<std::string> operator()(const ClientMessage& m) const {
      return test_end_json("client", m);
    }
    Expected<std::string> operator()(const ServerMessage& m) const {
      return test_end_json("server", m);
    }
  };
  // ClientMessage and ServerMessage bind to their own overloads. Both share test_end_json and
  // differ only in the key.
  return std::visit(Writer{}, message);
}

// A text cut to its first kMaxCutTextBytes, at the start of a UTF-8 character, and "..." after.
// Each escaped byte takes at most 6 ("\u001f"): two texts so cut, a message's most, and the rest
// of a message stay within kMaxMessageBytes.
constexpr std::size_t kMaxCutTextBytes = 4 * 1024;
// Worked bound: 2 × (6 × 4096 + 3) + 1024 = 50182 bytes, which is below the 65536 of
// kMaxMessageBytes.
static_assert(2 * (6 * kMaxCutTextBytes + 3) + 1024 < kMaxMessageBytes);

// The walk back stops at the first byte that is not a continuation byte. Resizing there drops the
// whole character that straddles the cut. Example: a 3-byte character at bytes 4095–4097 makes
// `end` step from 4096 to 4095, so 4095 bytes plus "..." are kept. Indexing `text[4096]` is in
// range because the size is above 4096.
void cut_text(std::string& text) {
  if (text.size() <= kMaxCutTextBytes) return;
  std::size_t end = kMaxCutTextBytes;
  // A continuation byte (10xxxxxx) is no character's start; a character is at most 4 bytes.
  for (int back = 0; back < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) {
    --end;
  }
  text.resize(end);
  text += "...";
}

// Takes the message by value and cuts the copy, so the caller's message stays whole. The TestEnd
// overload serves both ClientMessage and ServerMessage through their common base.
Message with_texts_cut(Message message) {
  struct Cutter {
    void operator()(HelloMessage& m) const {
      cut_text(m.node);
      cut_text(m.down);
      cut_text(m.address);
    }
    void operator()(ReadyMessage& m) const { cut_text(m.down); }
    void operator()(TestEnd& m) const {
      if (m.result) cut_text(m.result->error_text);
      cut_text(m.error);
    }
  };
  std::visit(Cutter{}, message);
  return message;
}

// --- reading ---

// A JSON object whose members are read one at a time, every failure naming the member.
class Reader {
 public:
  // Holds only a reference, so the parsed JSON value must outlive the Reader. parse_command and
  // parse_message keep it alive for the whole read.
  explicit Reader(const boost::json::object& object) : object_(object) {}

  [[nodiscard]] bool has(std::string_view key) const { return object_.contains(key); }

  // A missing member and a member that is not a count fail with different messages, each naming
  // the key.
  [[nodiscard]] Expected<std::uint64_t> count(std::string_view key) const {
    const boost::json::value* value = object_.if_contains(key);
    if (value == nullptr) return fail("no \"" + std::string(key) + "\"");
    return count_of(*value, "\"" + std::string(key) + "\"");
  }

  [[nodiscard]] Expected<std::uint16_t> port(std::string_view key) const {
    Expected<std::uint64_t> number = count(key);
    if (!number) return std::unexpected(std::move(number.error()));
    // Zero is rejected along with anything above 65535, so a parsed port is never 0.
    if (*number == 0 || *number > std::numeric_limits<std::uint16_t>::max()) {
      return fail("\"" + std::string(key) + "\" is not a port from 1 to 65535");
    }
    return static_cast<std::uint16_t>(*number);
  }

  // The string member `key`, or an empty one when there is none.
  [[nodiscard]] Expected<std::string> text(std::string_view key) const {
    const boost::json::value* value = object_.if_contains(key);
    if (value == nullptr) return std::string();
    // A present member of the wrong type fails, while an absent one is simply empty.
    if (!value->is_string()) return fail("\"" + std::string(key) + "\" is not a string");
    return std::string(value->get_string());
  }

  [[nodiscard]] const boost::json::value* find(std::string_view key) const {
    return object_.if_contains(key);
  }

  // A whole number of at least 0 that fits 64 bits; `what` names it in the failure.
  static Expected<std::uint64_t> count_of(const boost::json::value& value,
                                          const std::string& what) {
    // Boost.JSON stores a non-negative integer that fits as int64 and larger ones as uint64, so
    // both forms are read. A number written with a fraction or exponent is a double and is
    // refused, even 5.0.
    if (const std::uint64_t* u = value.if_uint64(); u != nullptr) return *u;
    if (const std::int64_t* i = value.if_int64(); i != nullptr && *i >= 0) {
      return static_cast<std::uint64_t>(*i);
    }
    return fail(what + " is not a whole number from 0 to 18446744073709551615");
  }

 private:
  const boost::json::object& object_;
};

// Narrows a count to `size_t`. The size check can only fail where `size_t` is narrower than 64
// bits.
Expected<std::size_t> index_of(const boost::json::value& value, const std::string& what) {
  Expected<std::uint64_t> number = Reader::count_of(value, what);
  if (!number) return std::unexpected(std::move(number.error()));
  if (*number > std::numeric_limits<std::size_t>::max()) return fail(what + " is too large");
  return static_cast<std::size_t>(*number);
}

// The one member of `kinds` that the object holds, which says what it is.
Expected<std::string_view> kind_of(const Reader& reader,
                                   std::initializer_list<std::string_view> kinds) {
  // Each key in `kinds` is tested, and the first two found are named in the error. Example:
  // {"serve":1,"run":2} fails with `both "serve" and "run"`, and {} fails with `none of "peers",
  // "serve", "run"`.
  std::optional<std::string_view> found;
  for (std::string_view kind : kinds) {
    if (!reader.has(kind)) continue;
    if (found) {
      return fail("both \"" + std::string(*found) + "\" and \"" + std::string(kind) + "\"");
    }
    found = kind;
  }
  if (found) return *found;
  std::string names;
  for (std::string_view kind : kinds) {
    names += names.empty() ? "" : ", ";
    names += "\"" + std::string(kind) + "\"";
  }
  return fail("none of " + names);
}

Expected<boost::json::value> parse_object(std::string_view text) {
  boost::json::parse_options options;
  // With this option, bytes that are not valid UTF-8 inside strings are kept rather than rejected.
  options.allow_invalid_utf8 = true;  // the texts are bytes to us, as everywhere else
  boost::json::error_code ec;
  boost::json::value value = boost::json::parse(text, ec, {}, options);
  if (ec) return fail("not JSON: " + ec.message());
  if (!value.is_object()) return fail("not a JSON object");
  return value;
}

// `task` only names the entry in errors, for example "\"peers\"[2]'s port".
Expected<std::optional<ServerAddress>> server_address_of(const boost::json::value& value,
                                                         std::size_t task) {
  const std::string what = "\"peers\"[" + std::to_string(task) + "]";
  if (value.is_null()) return std::optional<ServerAddress>();
  const boost::json::array* pair = value.if_array();
  if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string()) {
    return fail(what + " is neither null nor [address, port]");
  }
  Expected<std::uint64_t> port = Reader::count_of((*pair)[1], what + "'s port");
  if (!port) return std::unexpected(std::move(port.error()));
  if (*port == 0 || *port > std::numeric_limits<std::uint16_t>::max()) {
    return fail(what + "'s port is not a port from 1 to 65535");
  }
  return ServerAddress{.address = std::string((*pair)[0].get_string()),
                       .port = static_cast<std::uint16_t>(*port)};
}

Expected<Command> peers_of(const Reader& reader) {
  // `find` is not null here because kind_of has already found "peers" in this object.
  const boost::json::array* servers = reader.find("peers")->if_array();
  if (servers == nullptr) return fail("\"peers\" is not an array");
  PeersCommand peers;
  peers.servers.reserve(servers->size());
  for (std::size_t task = 0; task < servers->size(); ++task) {
    Expected<std::optional<ServerAddress>> server = server_address_of((*servers)[task], task);
    if (!server) return std::unexpected(std::move(server.error()));
    peers.servers.push_back(std::move(*server));
  }
  return peers;
}

// Indices are checked only for being counts, not against the number of tasks.
// RunCommand::server_of ignores pairs that name tasks beyond the tasks.
Expected<std::vector<Pair>> pairs_of(const boost::json::value& value) {
  const boost::json::array* list = value.if_array();
  if (list == nullptr) return fail("\"pairs\" is not an array");
  std::vector<Pair> pairs;
  pairs.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string what = "\"pairs\"[" + std::to_string(i) + "]";
    const boost::json::array* pair = (*list)[i].if_array();
    if (pair == nullptr || pair->size() != 2) return fail(what + " is not [client, server]");
    Expected<std::size_t> client = index_of((*pair)[0], what + "'s client");
    if (!client) return std::unexpected(std::move(client.error()));
    Expected<std::size_t> server = index_of((*pair)[1], what + "'s server");
    if (!server) return std::unexpected(std::move(server.error()));
    pairs.push_back({.client = *client, .server = *server});
  }
  return pairs;
}

Expected<Command> run_of(const Reader& reader) {
  RunCommand run;
  Expected<std::uint64_t> round = reader.count("run");
  if (!round) return std::unexpected(std::move(round.error()));
  run.round = *round;
  Expected<std::uint64_t> duration = reader.count("duration");
  if (!duration) return std::unexpected(std::move(duration.error()));
  run.duration = *duration;
  // Exactly one of "shift" and "pairs" must be present. Any other members of the object are
  // ignored.
  Expected<std::string_view> plan = kind_of(reader, {"shift", "pairs"});
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (*plan == "shift") {
    // As with "peers", kind_of has already proven that this key exists, so dereferencing `find` is
    // sound.
    Expected<std::size_t> shift = index_of(*reader.find("shift"), "\"shift\"");
    if (!shift) return std::unexpected(std::move(shift.error()));
    run.shift = *shift;
  } else {
    Expected<std::vector<Pair>> pairs = pairs_of(*reader.find("pairs"));
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    run.pairs = std::move(*pairs);
  }
  return run;
}

Expected<Command> command_of(const boost::json::object& object) {
  const Reader reader(object);
  Expected<std::string_view> kind = kind_of(reader, {"peers", "serve", "run"});
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == "peers") return peers_of(reader);
  if (*kind == "serve") {
    Expected<std::uint64_t> round = reader.count("serve");
    if (!round) return std::unexpected(std::move(round.error()));
    return ServeCommand{.round = *round};
  }
  return run_of(reader);
}

Expected<Message> hello_of(const Reader& reader) {
  HelloMessage hello;
  // The "hello" member exists because kind_of picked it, but it must also be a string.
  const boost::json::value& node = *reader.find("hello");
  if (!node.is_string()) return fail("\"hello\" is not a string");
  hello.node = std::string(node.get_string());
  if (reader.has("port")) {
    Expected<std::uint16_t> port = reader.port("port");
    if (!port) return std::unexpected(std::move(port.error()));
    hello.port = *port;
  }
  Expected<std::string> down = reader.text("down");
  if (!down) return std::unexpected(std::move(down.error()));
  hello.down = std::move(*down);
  Expected<std::string> address = reader.text("address");
  if (!address) return std::unexpected(std::move(address.error()));
  hello.address = std::move(*address);
  // This mirrors hello_json: a hello must carry a port or the cause of having no server, or both.
  if (!hello.port && hello.down.empty())
    return fail("\"hello\" with neither \"port\" nor \"down\"");
  return hello;
}

Expected<Message> ready_of(const Reader& reader) {
  ReadyMessage ready;
  Expected<std::uint64_t> round = reader.count("ready");
  if (!round) return std::unexpected(std::move(round.error()));
  ready.round = *round;
  Expected<std::string> down = reader.text("down");
  if (!down) return std::unexpected(std::move(down.error()));
  ready.down = std::move(*down);
  return ready;
}

// `side` is the key kind_of found ("client" or "server"), and its value is the round. A result
// that cannot be read is reported under "\"result\"".
Expected<TestEnd> test_end_of(const Reader& reader, std::string_view side) {
  TestEnd end;
  Expected<std::uint64_t> round = reader.count(side);
  if (!round) return std::unexpected(std::move(round.error()));
  end.round = *round;
  if (const boost::json::value* result = reader.find("result"); result != nullptr) {
    Expected<iperf::NetworkResult> read = iperf::result_from_json(*result);
    if (!read) return std::unexpected(Error::wrap("\"result\"", std::move(read.error())));
    end.result = std::move(*read);
  }
  Expected<std::string> error = reader.text("error");
  if (!error) return std::unexpected(std::move(error.error()));
  end.error = std::move(*error);
  if (!end.result && end.error.empty()) {
    return fail("\"" + std::string(side) + "\" with neither \"result\" nor \"error\"");
  }
  return end;
}

Expected<Message> message_of(const boost::json::object& object) {
  const Reader reader(object);
  Expected<std::string_view> kind = kind_of(reader, {"hello", "ready", "client", "server"});
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == "hello") return hello_of(reader);
  if (*kind == "ready") return ready_of(reader);
  // Client and server messages share one reader and differ only in the variant alternative they
  // are wrapped in.
  Expected<TestEnd> end = test_end_of(reader, *kind);
  if (!end) return std::unexpected(std::move(end.error()));
  if (*kind == "client") return ClientMessage{std::move(*end)};
  return ServerMessage{std::move(*end)};
}

// The frames of a message's one line: pieces of at most kMaxFrameBytes less the marker and the
// line break, "+" before each but the last, "=" before the last.
std::string frames_of(std::string_view line) {
  // Each piece is 998 bytes, so each frame is at most 1000 with its marker and '\n'. Example: a
  // 2500-byte line becomes "+" 998, "+" 998, "=" 504. Because of the do-while, an empty line still
  // yields "=\n".
  constexpr std::size_t kPieceBytes = kMaxFrameBytes - 2;
  std::string out;
  out.reserve(line.size() + (line.size() / kPieceBytes + 1) * 2);
  do {
    const std::string_view piece = line.substr(0, kPieceBytes);
    line.remove_prefix(piece.size());
    out += line.empty() ? '=' : '+';
    out += piece;
    out += '\n';
  } while (!line.empty());
  return out;
}

// A few bytes of a line, for an error that quotes it.
std::string quoted_start(std::string_view line) {
  // The start is JSON-escaped, so control bytes from a task's output come out readable in the
  // error.
  constexpr std::size_t kQuotedBytes = 40;
  std::string out;
  json::append_string(out, line.substr(0, kQuotedBytes));
  if (line.size() > kQuotedBytes) out += "...";
  return out;
}

}  // namespace

// This check also covers `tasks == 0`, so the modulo below never divides by zero.
std::optional<std::size_t> RunCommand::server_of(std::size_t task, std::size_t tasks) const {
  if (task >= tasks) return std::nullopt;
  if (shift) {
    // `shift` is reduced first so the sum stays below 2 × `tasks`. Example: tasks 4, shift 5 sends
    // task 3 to (3 + 1) mod 4 = 0. A shift of 4 maps every task to itself, so there is none.
    const std::size_t server = (task + *shift % tasks) % tasks;
    if (server == task) return std::nullopt;
    return server;
  }
  // Only the first pair whose client is `task` counts. Later pairs with the same client are never
  // consulted.
  const auto pair = std::ranges::find(pairs, task, &Pair::client);
  if (pair == pairs.end() || pair->server == task || pair->server >= tasks) return std::nullopt;
  return pair->server;
}

std::string command_line(const Command& command) {
  struct Writer {
    std::string operator()(const PeersCommand& c) const { return peers_json(c); }
    std::string operator()(const ServeCommand& c) const { return serve_json(c); }
    std::string operator()(const RunCommand& c) const { return run_json(c); }
  };
  std::string line = std::visit(Writer{}, command);
  line += '\n';
  return line;
}

// A failure to parse the JSON and a failure to read the object both end up under the one "not a
// command" prefix.
Expected<Command> parse_command(std::string_view line) {
  Expected<boost::json::value> value = parse_object(line);
  Expected<Command> command = value ? command_of(value->get_object())
                                    : Expected<Command>(std::unexpect, std::move(value.error()));
  if (!command) return std::unexpected(Error::wrap("not a command", std::move(command.error())));
  return command;
}

Expected<std::string> frame_message(const Message& message) {
  Expected<std::string> line = message_json(message);
  if (!line) return std::unexpected(std::move(line.error()));
  // The texts are cut only when the whole line is too long. The second write relies on the bound
  // checked by the static_assert above kMaxCutTextBytes.
  if (line->size() > kMaxMessageBytes) {
    line = message_json(with_texts_cut(message));
    assert(line && line->size() <= kMaxMessageBytes);
  }
  return frames_of(*line);
}

Expected<Message> parse_message(std::string_view json) {
  Expected<boost::json::value> value = parse_object(json);
  Expected<Message> message = value ? message_of(value->get_object())
                                    : Expected<Message>(std::unexpect, std::move(value.error()));
  if (!message) return std::unexpected(Error::wrap("not a message", std::move(message.error())));
  return message;
}

// Takes leading spaces, then digits, then ':', then at most one space. "  3: text" gives (3,
// "text"), and "5:" gives (5, ""). "5:x", "3 : x" and "srun: error" give nothing. A number too
// large for `size_t` fails in from_chars and gives nothing as well.
std::optional<std::pair<std::size_t, std::string_view>> split_label(std::string_view line) {
  const std::size_t digits = line.find_first_not_of(' ');
  if (digits == std::string_view::npos) return std::nullopt;
  std::size_t task = 0;
  const char* end = line.data() + line.size();
  const auto [after, ec] = std::from_chars(line.data() + digits, end, task);
  if (ec != std::errc() || after == line.data() + digits || after == end || *after != ':') {
    return std::nullopt;
  }
  std::string_view rest(after + 1, static_cast<std::size_t>(end - after - 1));
  if (!rest.empty()) {
    // Only the single separating space is removed, so a task's own leading spaces survive in the
    // text.
    if (rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
  }
  return std::pair{task, rest};
}

LabelledReader::LabelledReader(OnMessage on_message, OnOwnLine on_own_line)
    : on_message_(std::move(on_message)), on_own_line_(std::move(on_own_line)) {}

// Splits the bytes at each '\n'. Pieces of a line that arrive over several feeds are joined in
// `line_`. Example: one 70000-byte line passes its first 65536 bytes to take_long_line, skips the
// rest, and clears at the '\n'. A line of exactly 65536 bytes is taken whole.
void LabelledReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t length =
        found == nullptr ? bytes.size()
                         : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    const std::string_view part = bytes.substr(0, length);
    bytes.remove_prefix(found == nullptr ? length : length + 1);
    if (!skipping_) {
      // The fast path applies only when nothing of this line is held yet and the whole line lies
      // in this chunk.
      if (found != nullptr && line_.empty() && part.size() <= kMaxMessageBytes) {
        take_line(part);  // the common case: a whole line within one piece, never copied
      } else if (line_.size() + part.size() <= kMaxMessageBytes) {
        line_ += part;
        if (found != nullptr) take_line(line_);
      } else {
        // However the bytes were cut, the same first kMaxMessageBytes of the line count.
        line_ += part.substr(0, kMaxMessageBytes - line_.size());
        take_long_line(line_);
        skipping_ = true;
      }
    }
    // A line break ends any skipping and discards the held line, whether or not it was handed on.
    if (found != nullptr) {
      line_.clear();
      skipping_ = false;
    }
  }
  // Memory held after a long line is given back, but only once no partial line remains.
  if (line_.capacity() > kMaxFrameBytes * 4 && line_.empty()) line_.shrink_to_fit();
}

// `tasks_[task]` creates a stream the first time a task speaks. After a stream fails, that task's
// later lines are dropped silently, so each task reports one error at most.
void LabelledReader::take_line(std::string_view line) {
  const std::optional<std::pair<std::size_t, std::string_view>> label = split_label(line);
  if (!label) {
    on_own_line_(line);
    return;
  }
  const auto [task, frame] = *label;
  TaskStream& stream = tasks_[task];
  if (stream.failed) return;
  if (frame.empty() || (frame.front() != '+' && frame.front() != '=')) {
    fail_task(task, stream, "a frame that begins with neither '+' nor '=': " + quoted_start(frame));
    return;
  }
  const std::string_view piece = frame.substr(1);
  // The length is checked before appending, so `open` never grows past kMaxMessageBytes.
  if (stream.open.size() + piece.size() > kMaxMessageBytes) {
    fail_task(task, stream, "a message longer than " + std::to_string(kMaxMessageBytes) + " bytes");
    return;
  }
  if (frame.front() == '+') {
    stream.open += piece;
    return;
  }
  // A single-frame message is parsed straight from the line without copying. Joined frames are
  // parsed from `open`, whose memory is then released by swapping with an empty string rather than
  // cleared.
  Expected<Message> message = [&] {
    if (stream.open.empty()) return parse_message(piece);
    stream.open += piece;
    Expected<Message> parsed = parse_message(stream.open);
    std::string().swap(stream.open);
    return parsed;
  }();
  // A message that cannot be read still reaches on_message_ once, with its error. After that, the
  // task's stream is failed.
  if (!message) stream.failed = true;
  on_message_(task, std::move(message));
}

// Only the first kMaxMessageBytes of the line are seen here, and that is enough to find its label.
void LabelledReader::take_long_line(std::string_view start) {
  const std::optional<std::pair<std::size_t, std::string_view>> label = split_label(start);
  if (!label) {
    on_own_line_(start);
    return;
  }
  TaskStream& stream = tasks_[label->first];
  if (stream.failed) return;
  fail_task(label->first, stream,
            "a line longer than " + std::to_string(kMaxMessageBytes) + " bytes");
}

// The buffered frames are freed at once, because a failed stream never completes a message.
void LabelledReader::fail_task(std::size_t task, TaskStream& stream, std::string why) {
  stream.failed = true;
  std::string().swap(stream.open);
  on_message_(task, fail(std::move(why)));
}

}  // namespace orvo::mesh::agent
