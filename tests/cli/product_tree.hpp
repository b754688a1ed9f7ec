// The product's own command tree (orvo::apps::benchmark::CommandTree) with stand-in actions that
// record what they were handed, run over a command line as execute() runs it, short of ending the
// process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "apps/benchmark/settings.hpp"

namespace orvo::cli::testing {

// One call of an action: the command it ran for and the settings it was handed, as describe()
// writes them.
struct Call {
  std::string path;
  std::string settings;

  bool operator==(const Call&) const = default;
};

// Every field of the settings, in one line: `host="h" port=600 duration=5 json_output=false`.
[[nodiscard]] std::string describe(const apps::benchmark::ClientSettings& settings);
// `port=0 json_output=false no_print_port=false`.
[[nodiscard]] std::string describe(const apps::benchmark::ServerSettings& settings);

void PrintTo(const Call& call, std::ostream* out);

// What a process running the command line would show: both streams as execute() leaves them
// (a returned error written once more), the exit status, and the actions called.
struct Outcome {
  std::string out;
  std::string err;
  int status = 0;
  std::vector<Call> calls;
};

// Builds a fresh product tree whose client and server actions record their calls and print
// nothing, and runs it over `words` (the arguments after the program name).
[[nodiscard]] Outcome run_product_tree(const std::vector<std::string>& words);

}  // namespace orvo::cli::testing
