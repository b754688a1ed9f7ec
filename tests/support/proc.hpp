// What /proc says about the processes and sockets under test: children and their state,
// descriptors, threads, memory, blocked signals, where threads sleep in the kernel, listening TCP
// sockets, and which iperf3 processes run. Every function reads /proc afresh; a process that is
// gone reads as empty, zero or false.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::testing {

// The pids of the living (not zombie) children of `parent`.
[[nodiscard]] std::vector<pid_t> children_of(pid_t parent);

// Whether `pid` names a process that has not ended (a zombie has ended).
[[nodiscard]] bool is_running(pid_t pid);

// Waits up to `timeout_ms` for `pid` to end; true once it has.
bool wait_ended(pid_t pid, int timeout_ms = 5000);

// Open file descriptors of `pid` (entries of /proc/<pid>/fd).
[[nodiscard]] std::size_t fd_count(pid_t pid);

// Sockets among the open file descriptors of `pid`.
[[nodiscard]] std::size_t socket_count(pid_t pid);

// Threads of `pid` (entries of /proc/<pid>/task).
[[nodiscard]] std::size_t thread_count(pid_t pid);

// A figure in kB from /proc/<pid>/status, `field` with its colon ("VmRSS:", or "VmHWM:" for the
// peak since exec), or -1 once the process is gone.
[[nodiscard]] long status_kb(pid_t pid, std::string_view field);

// Resident memory of `pid` in kB (VmRSS), or -1 once it is gone.
[[nodiscard]] long resident_kb(pid_t pid);

// Whether the main thread of `pid` has every one of `signals` blocked (SigBlk).
[[nodiscard]] bool blocks_signals(pid_t pid, std::initializer_list<int> signals);

// Whether some thread of `pid` sleeps in a kernel function whose name holds `function`, as
// /proc/<pid>/task/<tid>/wchan shows it ("pipe_write" matches anon_pipe_write and pipe_write).
[[nodiscard]] bool some_thread_waits_in(pid_t pid, std::string_view function);

// The inode of the socket listening on TCP `port` (IPv4 or IPv6), from /proc/net/tcp{,6}, or 0
// when nothing listens there. iperf3 makes a new listening socket after every test, so a change
// of inode tells that it listens again.
[[nodiscard]] unsigned long listener_inode(int port);

// Whether something listens on TCP `port`; judged from /proc, so that checking does not itself
// connect.
[[nodiscard]] bool is_listening(int port);

// Waits up to `timeout_ms` for is_listening(port).
bool wait_listening(int port, int timeout_ms);

// The command line of `pid`, its arguments joined by spaces.
[[nodiscard]] std::string command_line(pid_t pid);

// The living processes other than this one whose command line, each argument followed by a space,
// holds `needle`: "iperf3 -s -p 5201 " matches whatever follows the port, and no other port.
[[nodiscard]] std::vector<pid_t> processes_matching(std::string_view needle);

// Whether `pid` runs iperf3: the program, or a script named iperf3 under an interpreter.
[[nodiscard]] bool runs_iperf3(pid_t pid);

// The living iperf3 processes whose environment holds the entry `name=value`.
[[nodiscard]] std::vector<pid_t> iperf3_with_environment(std::string_view name,
                                                         std::string_view value);

// An iperf3 killed along with its parent (the kernel's parent-death signal, down a chain of
// parents) may take a moment to go: the iperf3 processes with that entry that are still there
// after kIperf3Grace, each then killed (the test started them).
inline constexpr std::chrono::seconds kIperf3Grace{5};
[[nodiscard]] std::vector<pid_t> iperf3_left_behind(std::string_view name, std::string_view value);

}  // namespace orvo::testing
