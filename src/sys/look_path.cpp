// Search-path lookup for programs.
#include "sys/look_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sys/syscall.hpp"
#include "text/quote.hpp"

namespace orvo::sys {
namespace {

// The name in the quoted form every message uses for a word the user gave, so that an odd name
// cannot blur where the message's own words begin.
Error lookup_error(std::string_view name, Error reason) {
  return Error::wrap("exec: " + text::quote(name), std::move(reason));
}

// 0 when `path` is a regular file that we may execute, else the errno that says why not.
int check_executable(const std::string& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) == -1) return errno;
  // execve refuses directories and other non-regular files with EACCES, so say the same.
  if (!S_ISREG(status.st_mode)) return EACCES;
  // AT_EACCESS checks with the effective ids, which are the ones execve will use. For root it
  // still demands at least one execute bit, as execve does.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == -1) return errno;
  return 0;
}

std::string join(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.ends_with('/')) path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace

Expected<std::string> look_path(std::string_view name, std::string_view path_list) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (const int err = check_executable(path); err != 0) {
      return std::unexpected(lookup_error(name, errno_error(err)));
    }
    return path;
  }
  // An empty list has no entries, but every ':' separates two, so "a:" ends with an empty entry.
  bool more = !path_list.empty();
  while (more) {
    const std::size_t colon = path_list.find(':');
    more = colon != std::string_view::npos;
    const std::string_view entry = path_list.substr(0, colon);
    if (more) path_list.remove_prefix(colon + 1);

    const std::string directory = entry.empty() ? "." : std::string(entry);
    std::string path = join(directory, name);
    if (check_executable(path) != 0) continue;
    if (!directory.starts_with('/')) {
      return std::unexpected(
          lookup_error(name, Error("cannot run executable found relative to current directory")));
    }
    return path;
  }
  return std::unexpected(lookup_error(name, Error("executable file not found in $PATH")));
}

Expected<std::string> look_path(std::string_view name) {
  // getenv's pointer stays valid while no thread calls setenv or putenv.
  const char* path_list = std::getenv("PATH");
  return look_path(name, path_list == nullptr ? std::string_view() : std::string_view(path_list));
}

}  // namespace orvo::sys
