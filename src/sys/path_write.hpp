// Writing a text to a path named by the user, whole or not at all: the path checked before any
// work that leads to it begins, a regular file replaced by a rename, so that a failed write leaves
// the old one, and a FIFO or a device written to directly, with signals served throughout.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sys/served_write.hpp"

namespace orvo::sys {

// Whether write_path_serving_signals() can write `path`, looked at without creating or changing
// anything: a regular file or nothing yet there needs a folder that exists and can be written in;
// a FIFO, a device or a symbolic link needs to be writable itself. Fails with "<folder>: <reason>"
// ("no such file or directory", "not a directory", "permission denied"), "is a directory", "is a
// socket", or "<path>: <reason>".
[[nodiscard]] Expected<void> check_path_writable(const std::string& path);

// Writes `text` to `path` while `signal_fd` is served, as write_file_serving_signals() does. A
// regular file, or a path where nothing is yet, is written through a temporary file beside it (in
// the same folder, created with mode 0644 less the umask, or with the old file's mode), flushed
// to the disk and renamed over the path: a write that fails or that a signal ends removes the
// temporary file and leaves what the path held. Whatever else the path names (a FIFO, a device,
// a symbolic link such as /dev/stdout) is opened and written directly, a FIFO without a reader
// waited for. Fails with "<context>: <call>: <reason>", the call one of open, fchmod, write,
// fsync, close, rename.
[[nodiscard]] Expected<ServedWrite> write_path_serving_signals(const std::string& path,
                                                               std::string_view text,
                                                               const std::string& context,
                                                               int signal_fd);

}  // namespace orvo::sys
