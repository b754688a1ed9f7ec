// The product's tree with recording actions, and a run that shows what execute() would.
#include "product_tree.hpp"

#include <string_view>

#include "apps/benchmark/root.hpp"

namespace orvo::cli::testing {
namespace {

// Wraps the text in double quotes without escaping anything; an empty host shows as "".
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Booleans are written as the words true and false, matching how the flag table prints boolean
// defaults.
std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string describe(const apps::benchmark::ClientSettings& settings) {
  return "host=" + quoted(settings.host) + " port=" + std::to_string(settings.port) +
         " duration=" + std::to_string(settings.duration) +
         " json_output=" + flag(settings.json_output);
}

std::string describe(const apps::benchmark::ServerSettings& settings) {
  return "port=" + std::to_string(settings.port) + " json_output=" + flag(settings.json_output) +
         " no_print_port=" + flag(settings.no_print_port);
}

void PrintTo(const Call& call, std::ostream* out) {
  *out << call.path << " with " << call.settings;
}

Outcome run_product_tree(const std::vector<std::string>& words) {
  Outcome outcome;
  // One generic lambda serves as both the client action and the server action, because describe()
  // is overloaded on the settings type. Returning an empty ActionEnd means the action prints
  // nothing of its own.
  const auto record = [&outcome](Command& command, const auto& settings) {
    outcome.calls.push_back({.path = command.command_path(), .settings = describe(settings)});
    return entry::ActionEnd{};
  };
  // A new tree is built on every call, so parsed flags and attached commands never carry over from
  // one run to the next.
  apps::benchmark::CommandTree tree({.client = record, .server = record});
  tree.root().set_streams({.out = [&outcome](std::string_view bytes) { outcome.out += bytes; },
                           .err = [&outcome](std::string_view bytes) { outcome.err += bytes; }});
  const Expected<void> ran = tree.run(words);
  // The tree has already written its own "Error: ..." text to the error stream. Appending the
  // message again here is why failing runs in the tests show it twice.
  if (!ran) {
    // What execute() writes before it ends the process with status 1.
    outcome.err.append(ran.error().message()).append("\n");
    outcome.status = 1;
  }
  return outcome;
}

}  // namespace orvo::cli::testing
