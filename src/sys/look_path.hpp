// Finding a program by name on the search path, refusing matches reached through relative entries.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvo::sys {

// The path of the program `name`, found by the rules below in the search path `path_list` (the
// colon-separated form of PATH). In the errors below, `"<name>"` stands for text::quote(name).
//
// - A name holding '/' is not searched: it is returned as given when it names an executable file,
//   else the lookup fails with `exec: "<name>": <reason>` ("no such file or directory",
//   "permission denied").
// - Otherwise the entries are tried in order, an empty entry meaning the current directory; the
//   first that holds a regular file we may execute wins. An empty `path_list` has no entries.
// - No entry holds one: `exec: "<name>": executable file not found in $PATH`.
// - The first match lies under a relative entry (the empty entry included): it is refused with
//   `exec: "<name>": cannot run executable found relative to current directory`, even when a later
//   absolute entry holds one too, because running it would depend on where the user stands.
//
// Reads the file system only; safe from any thread.
[[nodiscard]] Expected<std::string> look_path(std::string_view name, std::string_view path_list);

// look_path over this process's PATH; an unset PATH has no entries. Safe from any thread as long
// as no thread changes the environment.
[[nodiscard]] Expected<std::string> look_path(std::string_view name);

}  // namespace orvo::sys
