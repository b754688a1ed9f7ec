// Free ports and listening sockets, from the sockets API and /proc.
#include "sys/tcp.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <memory>
#include <set>
#include <string_view>

#include "sys/fd.hpp"
#include "sys/syscall.hpp"

namespace orvo::sys {
namespace {

std::string address_text(const sockaddr* address) {
  std::array<char, INET6_ADDRSTRLEN> host{};
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, host.data(), host.size());
    return "[" + std::string(host.data()) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  inet_ntop(AF_INET, &v4->sin_addr, host.data(), host.size());
  return std::string(host.data()) + ":" + std::to_string(ntohs(v4->sin_port));
}

int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// The socket inodes listening on `port` according to one of /proc/net/tcp and tcp6.
Expected<void> listening_inodes(const char* table, int port, std::set<unsigned long>& inodes) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(table, "re"), &std::fclose);
  if (!file) return std::unexpected(syscall_error(std::string("open ") + table, errno));
  std::array<char, 512> line{};
  if (std::fgets(line.data(), line.size(), file.get()) == nullptr) return {};  // not even a header
  while (std::fgets(line.data(), line.size(), file.get()) != nullptr) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout
    // inode"
    char local[128];
    char remote[128];
    unsigned state = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.data(), "%*s %127s %127s %x %*s %*s %*s %*s %*s %lu", local, remote,
                    &state, &inode) != 4) {
      continue;
    }
    const std::string_view address = local;
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) continue;
    unsigned local_port = 0;
    std::from_chars(address.data() + colon + 1, address.data() + address.size(), local_port, 16);
    constexpr unsigned kListen = 0x0A;
    if (state == kListen && static_cast<int>(local_port) == port) inodes.insert(inode);
  }
  return {};
}

}  // namespace

Expected<int> find_free_port(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), "0", &hints, &found); rc != 0) {
    return std::unexpected(Error("listen tcp: lookup " + host + ": " + gai_strerror(rc)));
  }
  const std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);
  const addrinfo* chosen = addresses.get();
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
  }
  const std::string where = "listen tcp " + address_text(chosen->ai_addr);
  Fd socket_fd(
      ::socket(chosen->ai_family, chosen->ai_socktype | SOCK_CLOEXEC, chosen->ai_protocol));
  if (!socket_fd.valid())
    return std::unexpected(Error::wrap(where, syscall_error("socket", errno)));
  if (::bind(socket_fd.get(), chosen->ai_addr, chosen->ai_addrlen) != 0) {
    return std::unexpected(Error::wrap(where, syscall_error("bind", errno)));
  }
  if (::listen(socket_fd.get(), 1) != 0) {
    return std::unexpected(Error::wrap(where, syscall_error("listen", errno)));
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return std::unexpected(Error::wrap(where, syscall_error("getsockname", errno)));
  }
  return port_of(bound);
}

Expected<bool> holds_listening_socket(pid_t pid, int port) {
  std::set<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto read = listening_inodes(table, port, inodes); !read)
      return std::unexpected(read.error());
  }
  if (inodes.empty()) return false;

  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fd_dir.c_str()), &::closedir);
  if (!dir) return std::unexpected(syscall_error("open " + fd_dir, errno));
  std::array<char, 64> target{};
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string link = fd_dir + "/" + entry->d_name;
    const ssize_t size = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (size <= 0) continue;
    const std::string_view text(target.data(), static_cast<std::size_t>(size));
    constexpr std::string_view kSocket = "socket:[";
    if (!text.starts_with(kSocket)) continue;
    unsigned long inode = 0;
    std::from_chars(text.data() + kSocket.size(), text.data() + text.size(), inode);
    if (inodes.contains(inode)) return true;
  }
  return false;
}

}  // namespace orvo::sys
