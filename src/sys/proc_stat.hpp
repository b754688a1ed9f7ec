// What /proc says of the processes there: their pids, and each one's parent and process group.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "base/error.hpp"

namespace orvo::sys {

// A process's place in the process tree, from /proc/<pid>/stat.
struct ProcStat {
  pid_t parent = -1;
  pid_t group = -1;
};

// `pid`'s ProcStat; none when it has gone or /proc cannot tell.
[[nodiscard]] std::optional<ProcStat> read_proc_stat(pid_t pid);

// The pids of every process /proc lists now. Fails with "open /proc: <reason>".
[[nodiscard]] Expected<std::vector<pid_t>> list_pids();

}  // namespace orvo::sys
