// The table rows of the command-line golden tests: a run's words and what it must show.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvo::testing {

using Words = std::vector<std::string>;

struct Golden {
  Words args;
  std::string out;
  std::string err;
  int status;
};

inline Golden help(Words args, const std::string& text) { return {std::move(args), text, "", 0}; }

// "Error: ", the message, the "Run" line naming `program`; then execute()'s repetition of the
// message.
inline Golden lookup_failure(const std::string& program, Words args, const std::string& message) {
  return {std::move(args), "",
          "Error: " + message + "\nRun '" + program + " --help' for usage.\n" + message + "\n", 1};
}

// "Error: ", the message, the usage text and an empty line; then execute()'s repetition.
inline Golden run_failure(Words args, const std::string& message, const std::string& usage) {
  return {std::move(args), "", "Error: " + message + "\n" + usage + "\n" + message + "\n", 1};
}

// The words as "[a][b]", for a trace that shows empty words and spaces.
inline std::string joined(const Words& words) {
  std::string text;
  for (const std::string& word : words) text.append("[").append(word).append("]");
  return text;
}

}  // namespace orvo::testing
