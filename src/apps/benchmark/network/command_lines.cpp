// orvo-benchmark's network command lines, from the names its flags are defined with.
#include "apps/benchmark/network/command_lines.hpp"

namespace orvo::apps::benchmark::network {
namespace {

// The shorthand form, "-H": the short words that orvo-mesh has always shown in srun's steps.
std::string word(const FlagName& flag) { return {'-', flag.shorthand}; }

// Every line starts with the program, then "network", then the subcommand, so that parsing it
// reaches the same command whose flags were defined under these names.
std::vector<std::string> command_words(const std::string& program, std::string_view command) {
  return {program, std::string(kNetworkCommandName), std::string(command)};
}

}  // namespace

std::vector<std::string> client_command_line(const std::string& program,
                                             const ClientSettings& settings) {
  std::vector<std::string> words = command_words(program, kClientCommandName);
  // Every client flag is written, even at its default, as its shorthand followed by the value as a
  // separate word; e.g. host "n2", port 5201 and duration 5 give -H n2 -p 5201 -d 5.
  words.insert(words.end(), {word(kClientHostFlag), settings.host, word(kClientPortFlag),
                             std::to_string(settings.port), word(kClientDurationFlag),
                             std::to_string(settings.duration)});
  if (settings.json_output) words.push_back(word(kClientJsonFlag));
  return words;
}

std::vector<std::string> server_command_line(const std::string& program,
                                             const ServerSettings& settings) {
  // A default-constructed ServerSettings is the yardstick: its port is 0, so a port of 0 is left
  // out and the parse falls back to the flag's own default of 0.
  const ServerSettings defaults;
  std::vector<std::string> words = command_words(program, kServerCommandName);
  if (settings.json_output) words.push_back(word(kServerJsonFlag));
  if (settings.port != defaults.port) {
    words.insert(words.end(), {word(kServerPortFlag), std::to_string(settings.port)});
  }
  // -n is a bare switch that takes no value, present only when set.
  if (settings.no_print_port) words.push_back(word(kServerNoPrintPortFlag));
  return words;
}

}  // namespace orvo::apps::benchmark::network
