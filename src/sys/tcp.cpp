// Free ports and listening sockets, from the sockets API and /proc.
#include "sys/tcp.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "sys/fd.hpp"
#include "sys/proc_stat.hpp"
#include "sys/syscall.hpp"

namespace orvo::sys {
namespace {

int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// The step of a port search that failed, and how.
struct StepFailure {
  const char* step;
  int err;
};

// The port the system hands out for port 0 on the wildcard address of `family`; for IPv6 with
// IPV6_V6ONLY off, so that the port is free for IPv4 too, as on the dual-stack socket iperf3
// listens on.
std::expected<int, StepFailure> wildcard_port(int family) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof *v4;
  }
  const Fd socket_fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd.valid()) return std::unexpected(StepFailure{"socket", errno});
  if (family == AF_INET6) {
    const int off = 0;
    if (::setsockopt(socket_fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return std::unexpected(StepFailure{"setsockopt", errno});
    }
  }
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return std::unexpected(StepFailure{"bind", errno});
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    return std::unexpected(StepFailure{"getsockname", errno});
  }
  return port_of(bound);
}

// Whether a failure of the IPv6 search says that this node has no IPv6: the kernel was built or
// booted without it (no AF_INET6 sockets), or it cannot bind the IPv6 wildcard.
bool means_no_ipv6(const StepFailure& failure) {
  return failure.err == EAFNOSUPPORT || failure.err == EPROTONOSUPPORT ||
         failure.err == EADDRNOTAVAIL;
}

Error search_error(std::string_view where, const StepFailure& failure) {
  return Error::wrap(std::string("listen tcp ") + std::string(where),
                     syscall_error(failure.step, failure.err));
}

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

Expected<int> find_free_port() {
  const std::expected<int, StepFailure> dual_stack = wildcard_port(AF_INET6);
  if (dual_stack) return *dual_stack;
  if (!means_no_ipv6(dual_stack.error())) {
    return std::unexpected(search_error("[::]:0", dual_stack.error()));
  }
  const std::expected<int, StepFailure> ipv4 = wildcard_port(AF_INET);
  if (!ipv4) return std::unexpected(search_error("0.0.0.0:0", ipv4.error()));
  return *ipv4;
}

namespace {

Expected<std::set<unsigned long>> listening_on(int port) {
  std::set<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto read = listening_inodes(table, port, inodes); !read) {
      return std::unexpected(read.error());
    }
  }
  return inodes;
}

// Whether `pid` holds one of the sockets `inodes`. A process that has gone meanwhile holds none.
Expected<bool> holds_one_of(pid_t pid, const std::set<unsigned long>& inodes, bool must_exist) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fd_dir.c_str()), &::closedir);
  if (!dir) {
    if (!must_exist && errno == ENOENT) return false;
    return std::unexpected(syscall_error("open " + fd_dir, errno));
  }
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

}  // namespace

Expected<bool> holds_listening_socket(pid_t pid, int port) {
  Expected<std::set<unsigned long>> inodes = listening_on(port);
  if (!inodes) return std::unexpected(inodes.error());
  if (inodes->empty()) return false;
  return holds_one_of(pid, *inodes, true);
}

Expected<bool> group_holds_listening_socket(pid_t group, int port) {
  Expected<std::set<unsigned long>> inodes = listening_on(port);
  if (!inodes) return std::unexpected(inodes.error());
  if (inodes->empty()) return false;
  const Expected<std::vector<pid_t>> pids = list_pids();
  if (!pids) return std::unexpected(pids.error());
  for (const pid_t pid : *pids) {
    const std::optional<ProcStat> stat = read_proc_stat(pid);
    if (!stat || stat->group != group) continue;
    Expected<bool> holds = holds_one_of(pid, *inodes, false);
    if (!holds) return holds;
    if (*holds) return true;
  }
  return false;
}

}  // namespace orvo::sys
