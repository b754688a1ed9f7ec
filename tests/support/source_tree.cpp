// Paths from the build's definitions of ORVO_SOURCE_DIR, ORVO_BINARY, ORVO_WITHOUT_PIDFD and
// ORVO_LOCAL_TASKS.
#include "support/source_tree.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/harness_failure.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {

const std::string& tool_path() {
  static const std::string path = ORVO_BINARY;
  return path;
}

// Built once, on the first call, so a change to ORVO_TEST_TOOL after that has no effect; the
// stream splits at any whitespace, so "a  b" gives two words, and an unset or all-blank value
// falls back to tool_path().
const std::vector<std::string>& tool_command() {
  static const std::vector<std::string> command = [] {
    const char* words = std::getenv("ORVO_TEST_TOOL");
    std::vector<std::string> split;
    std::istringstream in(words == nullptr ? "" : words);
    for (std::string word; in >> word;) split.push_back(word);
    if (split.empty()) split.push_back(tool_path());
    return split;
  }();
  return command;
}

const std::string& without_pidfd_path() {
  static const std::string path = ORVO_WITHOUT_PIDFD;
  return path;
}

const std::string& local_tasks_path() {
  static const std::string path = ORVO_LOCAL_TASKS;
  return path;
}

// Joins with a single "/" and no normalising: an empty `relative` yields the source directory with
// a trailing slash.
std::string source_path(std::string_view relative) {
  return std::string(ORVO_SOURCE_DIR) + "/" + std::string(relative);
}

std::string fixture(std::string_view name) {
  return source_path("tests/fixtures/" + std::string(name));
}

std::string golden(std::string_view name) {
  const std::string path = source_path("tests/golden/" + std::string(name));
  // A directory or missing path is reported here by name, rather than being read by slurp, which
  // would return empty text without saying why.
  if (!std::filesystem::is_regular_file(path)) {
    harness_failure("no golden text " + path);
    return {};
  }
  return slurp(path);
}

}  // namespace orvo::testing
