// What the benchmarks need of TCP: a free port, and whether a process listens on one.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.hpp"

namespace orvo::sys {

// A port the system hands out for `host`:0, found by opening a listening socket there and closing
// it again; an IPv4 address of `host` is preferred. Nothing holds the port afterwards. Fails with
// the listening error, e.g. "listen tcp 127.0.0.1:0: bind: address already in use" or
// "listen tcp: lookup nosuchhost: Name or service not known".
[[nodiscard]] Expected<int> find_free_port(const std::string& host);

// Whether process `pid` holds a socket that listens on TCP `port` (IPv4 or IPv6), judged from its
// descriptors and the kernel's socket tables in /proc. Fails when /proc cannot tell.
[[nodiscard]] Expected<bool> holds_listening_socket(pid_t pid, int port);

}  // namespace orvo::sys
