// The address this host has on one of its network interfaces.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvo::sys {

// The address of interface `name` as a peer would connect to it: its first IPv4 address, else
// its first IPv6 address of global scope, else its first link-local one with the interface as
// its zone ("fe80::1%ib0", which a peer reaches through its own interface of that name). Fails
// with "no interface <name> on this host", "interface <name> has no IPv4 or IPv6 address" or
// "getifaddrs: <reason>".
[[nodiscard]] Expected<std::string> interface_address(std::string_view name);

}  // namespace orvo::sys
