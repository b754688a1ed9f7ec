// Fuzz target: the agents' protocol as the run reads it. srun's labelled output read by
// LabelledReader whole and cut in pieces must hand on the same messages, failures and own lines;
// every message read frames again within the bound and reads back the same; every line that
// reads as a command writes a line that reads back to it (once the writer has repaired invalid
// UTF-8 that the reader lets through).
//
// Input: any bytes; the first byte picks the size of the pieces the rest is fed in.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.hpp"
#include "mesh/agent_protocol.hpp"

namespace {

namespace agent = orvo::mesh::agent;
using orvo::fuzz::check;

struct Transcript {
  std::vector<std::size_t> tasks;
  std::vector<orvo::Expected<agent::Message>> messages;
  std::vector<std::string> own_lines;

  agent::LabelledReader reader() {
    return agent::LabelledReader(
        [this](std::size_t task, orvo::Expected<agent::Message> message) {
          tasks.push_back(task);
          messages.push_back(std::move(message));
        },
        [this](std::string_view line) { own_lines.emplace_back(line); });
  }
};

Transcript read(std::string_view text, std::size_t step) {
  Transcript transcript;
  agent::LabelledReader reader = transcript.reader();
  for (std::size_t at = 0; at < text.size(); at += step) reader.feed(text.substr(at, step));
  return transcript;
}

bool same(const orvo::Expected<agent::Message>& a, const orvo::Expected<agent::Message>& b) {
  if (a.has_value() != b.has_value()) return false;
  // NaN cannot come out of JSON, so a message read compares equal to itself.
  return a ? *a == *b : a.error().message() == b.error().message();
}

// A message framed within the bound (or fails for a figure that is no number: an infinity where
// the text held a number too large) and read back.
std::optional<agent::Message> framed_and_read(const agent::Message& message) {
  const orvo::Expected<std::string> frames = agent::frame_message(message);
  if (!frames) {
    check(frames.error().message().starts_with("json: unsupported value: "), "frame error form");
    return std::nullopt;
  }
  std::string labelled;
  std::string_view rest = *frames;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    check(end != std::string_view::npos && end + 1 <= agent::kMaxFrameBytes, "frame too long");
    labelled.append("0: ").append(rest.substr(0, end + 1));
    rest.remove_prefix(end + 1);
  }
  const Transcript again = read(labelled, labelled.size());
  check(again.messages.size() == 1 && again.messages[0].has_value(), "frames do not read back");
  return *again.messages[0];
}

bool close(double a, double b) {
  return a == b || std::fabs(a - b) <= 1e-15 * std::max(std::fabs(a), std::fabs(b));
}

// Boost.JSON 1.81 reads some numbers a unit in the last place off (shortest forms included), so
// a result's figures are compared that closely; everything else exactly.
bool same_result(const orvo::iperf::NetworkResult& a, const orvo::iperf::NetworkResult& b) {
  return close(a.min_bps, b.min_bps) && close(a.max_bps, b.max_bps) &&
         close(a.avg_bps, b.avg_bps) && close(a.stdev_bps, b.stdev_bps) &&
         close(a.min_ms, b.min_ms) && close(a.max_ms, b.max_ms) && close(a.avg_ms, b.avg_ms) &&
         close(a.jitter_ms, b.jitter_ms) && a.error_text == b.error_text;
}

bool same_message(const agent::Message& a, const agent::Message& b) {
  if (a.index() != b.index()) return false;
  const auto* x = std::get_if<agent::ClientMessage>(&a);
  const auto* y = std::get_if<agent::ClientMessage>(&b);
  const agent::TestEnd* end_a = x;
  const agent::TestEnd* end_b = y;
  if (x == nullptr) {
    end_a = std::get_if<agent::ServerMessage>(&a);
    end_b = std::get_if<agent::ServerMessage>(&b);
  }
  if (end_a == nullptr) return a == b;
  if (end_a->round != end_b->round || end_a->error != end_b->error ||
      end_a->result.has_value() != end_b->result.has_value()) {
    return false;
  }
  return !end_a->result || same_result(*end_a->result, *end_b->result);
}

// A message read frames again and reads back; the writer repairs invalid UTF-8 that the reader
// lets through, so from the first reading back on the message stays the same.
void reframes(const agent::Message& message) {
  const std::optional<agent::Message> once = framed_and_read(message);
  if (!once) return;
  const std::optional<agent::Message> twice = framed_and_read(*once);
  check(twice && same_message(*twice, *once), "frames read back to another message");
}

// A command written again and read back; as for messages, the same from the first reading back
// on.
agent::Command written_and_read(const agent::Command& command) {
  const std::string written = agent::command_line(command);
  check(written.find('\n') == written.size() - 1, "command is not one line");
  const orvo::Expected<agent::Command> again =
      agent::parse_command(std::string_view(written).substr(0, written.size() - 1));
  check(again.has_value(), "command does not read back");
  return *again;
}

void commands_read_back(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const orvo::Expected<agent::Command> command = agent::parse_command(line);
    if (!command) {
      check(command.error().message().starts_with("not a command: "), "command error form");
      continue;
    }
    const agent::Command once = written_and_read(*command);
    check(written_and_read(once) == once, "command reads back to another");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t step = data[0] % 16 + 1;
  const Transcript whole = read(text, text.size() + 1);
  const Transcript pieces = read(text, step);
  check(whole.tasks == pieces.tasks && whole.own_lines == pieces.own_lines,
        "transcript depends on pieces");
  for (std::size_t i = 0; i < whole.messages.size(); ++i) {
    check(same(whole.messages[i], pieces.messages[i]), "message depends on pieces");
    if (whole.messages[i]) reframes(*whole.messages[i]);
  }
  commands_read_back(text);
  return 0;
}
