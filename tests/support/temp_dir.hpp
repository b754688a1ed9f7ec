// Temporary folders, and files read and written whole.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvo::testing {

// The bytes of the file at `path`; empty when it cannot be read.
[[nodiscard]] std::string slurp(const std::filesystem::path& path);

// Makes the file at `path` hold exactly `text`.
void write_file(const std::filesystem::path& path, std::string_view text);

// Makes an empty file at `path`, or leaves one that is there as it is: a go-ahead that a fake
// waits for.
void touch(const std::filesystem::path& path);

// A fresh folder under the system's temporary folder, removed with everything in it when the
// TempDir goes. A folder that cannot be made is a harness failure.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // The path of `name` in the folder, whether or not it exists.
  [[nodiscard]] std::string file(std::string_view name) const;

  // Writes `name` whole and returns its path.
  std::string write(std::string_view name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

}  // namespace orvo::testing
