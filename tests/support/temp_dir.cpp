// Temporary folders made with mkdtemp, and whole-file reads and writes through streams.
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/harness_failure.hpp"

namespace orvo::testing {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // libstdc++ throws from the stream buffer when read() itself fails, as it does for a /proc file
  // whose process ended after it was opened ("no such process").
  try {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) harness_failure("cannot write " + path.string());
}

void touch(const std::filesystem::path& path) {
  if (!std::ofstream(path, std::ios::app)) harness_failure("cannot touch " + path.string());
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    harness_failure("mkdtemp " + pattern + ": " + std::strerror(errno));
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const { return (path_ / name).string(); }

std::string TempDir::write(std::string_view name, std::string_view text) const {
  const std::string path = file(name);
  write_file(path, text);
  return path;
}

}  // namespace orvo::testing
