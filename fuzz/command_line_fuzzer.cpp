// Fuzz target: the product's whole command line, run in process over any argument vector: lookup,
// flag parsing, help, usage and the error texts. The actions are stand-ins that record what they
// were given, so nothing starts iperf3 or ends the process.
//
// Input: the words after the program name, each ended by a NUL byte as in a process's argument
// block; a last word without its NUL counts too. The empty input is the empty command line.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/benchmark/root.hpp"
#include "apps/benchmark/settings.hpp"
#include "check.hpp"

namespace {

using orvo::fuzz::check;

std::vector<std::string> split_words(std::string_view input) {
  std::vector<std::string> words;
  while (!input.empty()) {
    const std::size_t end = input.find('\0');
    words.emplace_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  return words;
}

// Everything a run shows: both streams as execute() leaves them, its exit status, and the calls of
// the actions with the settings they saw.
struct Transcript {
  std::string out;
  std::string err;
  int status = 0;
  std::vector<std::string> calls;

  bool operator==(const Transcript&) const = default;
};

Transcript run(const std::vector<std::string>& words) {
  Transcript transcript;
  const auto record = [&transcript](orvo::cli::Command& command, std::string settings,
                                    std::int64_t port) {
    transcript.calls.push_back(command.command_path() + settings);
    // The real actions print their own diagnostics through the command.
    command.println("stand-in for", command.name(), "ran with", port);
  };
  const orvo::apps::benchmark::network::ClientAction client =
      [&](orvo::cli::Command& command, const orvo::apps::benchmark::ClientSettings& s) {
        record(command,
               " host=" + s.host + " port=" + std::to_string(s.port) +
                   " duration=" + std::to_string(s.duration) + (s.json_output ? " json" : ""),
               s.port);
        return orvo::entry::ActionEnd{};
      };
  const orvo::apps::benchmark::network::ServerAction server =
      [&](orvo::cli::Command& command, const orvo::apps::benchmark::ServerSettings& s) {
        record(command,
               " port=" + std::to_string(s.port) + (s.json_output ? " json" : "") +
                   (s.no_print_port ? " no-print-port" : ""),
               s.port);
        return orvo::entry::ActionEnd{};
      };

  orvo::apps::benchmark::CommandTree tree({.client = client, .server = server});
  tree.root().set_streams(
      {.out = [&transcript](std::string_view bytes) { transcript.out += bytes; },
       .err = [&transcript](std::string_view bytes) { transcript.err += bytes; }});
  const orvo::Expected<void> ran = tree.run(words);
  if (!ran) {
    // What execute() writes before it ends the process with status 1.
    transcript.err.append(ran.error().message()).append("\n");
    transcript.status = 1;
  }
  return transcript;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> words =
      split_words(std::string_view(reinterpret_cast<const char*>(data), size));
  const Transcript first = run(words);

  // Every tree starts from the defaults: nothing of a run may leak into the next one.
  check(run(words) == first, "a second run over the same words showed something else");

  check(first.calls.size() <= 1, "a run called more than one action");
  // A run shows help or runs an action, never both.
  check(first.out.empty() || first.calls.empty(), "a run both showed help and ran an action");
  if (first.status != 0) {
    check(first.calls.empty(), "a failed run ran an action");
    check(first.err.starts_with("Error: "), "a failure's first line is not its error line");
  }
  return 0;
}
