// The interface's addresses from getifaddrs(), owned for the look.
#include "sys/interface_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <memory>
#include <optional>

#include "sys/syscall.hpp"

namespace orvo::sys {
namespace {

// Passed to unique_ptr so the whole list getifaddrs allocated is freed on every return path, the
// early IPv4 return included.
struct FreeAddresses {
  void operator()(ifaddrs* list) const noexcept { ::freeifaddrs(list); }
};

std::string text_of(const sockaddr* address) {
  // Sized for the longest IPv6 text, which also fits any IPv4 one; an empty result tells the
  // caller that the conversion failed.
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* bytes =
      address->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  if (::inet_ntop(address->sa_family, bytes, text.data(), text.size()) == nullptr) return {};
  return text.data();
}

}  // namespace

Expected<std::string> interface_address(std::string_view name) {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) == -1) return std::unexpected(syscall_error("getifaddrs", errno));
  const std::unique_ptr<ifaddrs, FreeAddresses> list(raw);
  bool found = false;
  std::optional<std::string> global6;
  std::optional<std::string> link_local6;
  // One pass: the first IPv4 address returns at once, while IPv6 addresses are only remembered, so
  // an IPv6 address earlier in the list never beats a later IPv4 one.
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || name != entry->ifa_name) continue;
    // Set even for an entry with no address, so the end can tell a missing interface from one
    // without addresses.
    found = true;
    const sockaddr* address = entry->ifa_addr;
    if (address == nullptr) continue;
    if (address->sa_family == AF_INET) {
      if (std::string text = text_of(address); !text.empty()) return text;
    } else if (address->sa_family == AF_INET6) {
      const in6_addr& bytes = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
      std::string text = text_of(address);
      if (text.empty()) continue;
      if (IN6_IS_ADDR_LINKLOCAL(&bytes)) {
        // Only the first link-local address is kept, zoned with the interface: fe80::1 on ib0
        // becomes "fe80::1%ib0".
        if (!link_local6) link_local6 = text + "%" + std::string(name);
      } else if (!global6) {
        global6 = std::move(text);
      }
    }
  }
  if (global6) return *global6;
  if (link_local6) return *link_local6;
  if (!found) return std::unexpected(Error("no interface " + std::string(name) + " on this host"));
  return std::unexpected(Error("interface " + std::string(name) + " has no IPv4 or IPv6 address"));
}

}  // namespace orvo::sys
