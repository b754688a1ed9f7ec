// What /proc says about a process under test: its descriptors, threads, memory, blocked signals and
// where its threads sleep in the kernel; and which iperf3 processes carry a test's marker.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::testing {

// Open file descriptors of `pid` (entries of /proc/<pid>/fd); 0 once it is gone.
std::size_t fd_count(pid_t pid);

// Sockets among the open file descriptors of `pid`.
std::size_t socket_count(pid_t pid);

// Threads of `pid` (entries of /proc/<pid>/task); 0 once it is gone.
std::size_t thread_count(pid_t pid);

// Resident memory of `pid` in kB (VmRSS), or -1 once it is gone.
long resident_kb(pid_t pid);

// Whether the main thread of `pid` has every one of `signals` blocked (SigBlk).
bool blocks_signals(pid_t pid, std::initializer_list<int> signals);

// Whether some thread of `pid` sleeps in a kernel function whose name holds `function`, as
// /proc/<pid>/task/<tid>/wchan shows it ("pipe_write" matches anon_pipe_write and pipe_write).
bool some_thread_waits_in(pid_t pid, std::string_view function);

// The inode of the socket listening on TCP `port` (IPv4 or IPv6), from /proc/net/tcp{,6}, or 0
// when nothing listens there. iperf3 makes a new listening socket after every test, so a change
// of inode tells that it listens again.
unsigned long listener_inode(int port);

// The command line of `pid`, its arguments joined by spaces.
std::string command_line(pid_t pid);

// Whether `pid` runs iperf3: the program, or a script named iperf3 under an interpreter.
bool runs_iperf3(pid_t pid);

// The living iperf3 processes whose environment holds the entry `name=value`.
std::vector<pid_t> iperf3_with_environment(std::string_view name, std::string_view value);

}  // namespace orvo::testing
