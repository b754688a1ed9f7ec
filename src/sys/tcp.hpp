// What the benchmarks need of TCP: a free port, and whether a process listens on one.
#pragma once

#include <sys/types.h>

#include "base/error.hpp"

namespace orvo::sys {

// The largest TCP port; 0 is none (bind's "any free one"), so a port to connect to is from 1 to it.
inline constexpr int kMaxPort = 65535;

// A port that is free on every address, as iperf3 listens: the one the system hands out for port 0
// on the IPv6 wildcard with IPv4 mapped in (or on 0.0.0.0 where the node has no IPv6), bound and
// closed again. No name is looked up. Nothing holds the port afterwards, so another process may
// take it before whoever it is meant for binds it. Fails with the binding error, e.g.
// "listen tcp [::]:0: bind: address already in use" or "listen tcp 0.0.0.0:0: socket: too many
// open files".
[[nodiscard]] Expected<int> find_free_port();

// Whether process `pid` holds a socket that listens on TCP `port` (IPv4 or IPv6), judged from its
// descriptors and the kernel's socket tables in /proc. Fails when /proc cannot tell.
[[nodiscard]] Expected<bool> holds_listening_socket(pid_t pid, int port);

// Whether any process of process group `group` holds a socket that listens on TCP `port`: the
// group of a child that runs its program behind a wrapper which does not exec. Fails when /proc
// cannot tell.
[[nodiscard]] Expected<bool> group_holds_listening_socket(pid_t group, int port);

}  // namespace orvo::sys
