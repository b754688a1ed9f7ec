// Ending whatever this process started that is still there, as the subreaper of its descendants.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace orvo::sys {

// The pids of this process's children, ended or not, from /proc (every process whose parent we
// are). Empty when /proc cannot be read.
[[nodiscard]] std::vector<pid_t> own_children();

// Ends every descendant of this process that is still there: SIGKILL to each child of ours and its
// reap, round after round (at most 64), since a process killed in one round hands its own children
// to us, as their subreaper, for the next. Each reap waits at most a second; returns how many
// children were ended (killed and reaped, or found ended and reaped).
//
// Killing by pid is safe here: a child of ours keeps its pid until we reap it. So call it only when
// no sys::Child is left, whose pid is its own to reap. Without the subreaper (become_subreaper()
// does nothing under qemu's user mode) a process that left our children, reparented to init, is
// out of reach; a process that is no descendant of ours is never touched.
std::size_t end_descendants() noexcept;

}  // namespace orvo::sys
