// Runs a program as on a kernel without pidfd (Linux before 5.3, as RHEL 8 runs): a seccomp filter
// makes pidfd_open, pidfd_send_signal, pidfd_getfd, clone3 and waitid(P_PIDFD, ...) fail with
// ENOSYS, for the program and everything it starts, and every other call goes through. Used by the
// tests only.
//
//   orvo_without_pidfd PROGRAM [ARGUMENT...]
//
// Exits 125 when the filter cannot be installed or does not hold, 127 when PROGRAM cannot run.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The numbers of the calls taken away, for one architecture.
struct Calls {
  std::uint32_t audit_arch;
  std::array<std::uint32_t, 4> refused;  // pidfd_open, pidfd_send_signal, pidfd_getfd, clone3
  std::uint32_t waitid;
};

// Both architectures the tests run on, whichever this is built for: a program of the other one run
// under qemu-user reaches the kernel through qemu's own calls, which are the host's.
constexpr std::array<Calls, 2> kArchitectures = {{
    {AUDIT_ARCH_X86_64, {434, 424, 438, 435}, 247},
    {AUDIT_ARCH_AARCH64, {434, 424, 438, 435}, 95},
}};

#if defined(__x86_64__)
static_assert(SYS_pidfd_open == 434 && SYS_pidfd_send_signal == 424 && SYS_pidfd_getfd == 438 &&
              SYS_clone3 == 435 && SYS_waitid == 247);
#elif defined(__aarch64__)
static_assert(SYS_pidfd_open == 434 && SYS_pidfd_send_signal == 424 && SYS_pidfd_getfd == 438 &&
              SYS_clone3 == 435 && SYS_waitid == 95);
#else
#error "the filter knows the system call numbers of x86_64 and aarch64 only"
#endif
// The filter reads the low half of waitid's first argument (an int) at the start of the 64-bit
// slot, which is where it lies on these little-endian machines.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

constexpr std::uint32_t kArchOffset = offsetof(seccomp_data, arch);
constexpr std::uint32_t kNrOffset = offsetof(seccomp_data, nr);
constexpr std::uint32_t kFirstArgOffset = offsetof(seccomp_data, args);

sock_filter load(std::uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }

// A conditional jump at index `at` to `if_equal` or `otherwise`, both absolute indices after it.
sock_filter jump_if(std::uint32_t value, std::size_t at, std::size_t if_equal,
                    std::size_t otherwise) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, static_cast<std::uint8_t>(if_equal - at - 1),
                  static_cast<std::uint8_t>(otherwise - at - 1));
}

// One block per architecture, then the two answers:
//   arch == A ? (nr in refused ? ENOSYS : nr == waitid && arg0 == P_PIDFD ? ENOSYS : allow)
//             : next block (after the last one: allow)
std::vector<sock_filter> filter_program() {
  constexpr std::size_t kBlock = 10;
  const std::size_t allow = kArchitectures.size() * kBlock;
  const std::size_t enosys = allow + 1;
  std::vector<sock_filter> program;
  for (const Calls& calls : kArchitectures) {
    const std::size_t next = program.size() + kBlock;
    program.push_back(load(kArchOffset));
    program.push_back(jump_if(calls.audit_arch, program.size(), program.size() + 1, next));
    program.push_back(load(kNrOffset));
    for (const std::uint32_t nr : calls.refused) {
      program.push_back(jump_if(nr, program.size(), enosys, program.size() + 1));
    }
    program.push_back(jump_if(calls.waitid, program.size(), program.size() + 1, allow));
    program.push_back(load(kFirstArgOffset));
    program.push_back(jump_if(P_PIDFD, program.size(), enosys, allow));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
  return program;
}

[[noreturn]] void give_up(const char* what, int err) {
  std::fprintf(stderr, "orvo_without_pidfd: %s: %s\n", what, std::strerror(err));
  std::_Exit(125);
}

// The calls refused, and a waitid by pid still allowed: a test under a filter that did not hold
// would pass without showing anything.
void check_filter() {
  if (syscall(SYS_pidfd_open, getpid(), 0) != -1 || errno != ENOSYS) {
    give_up("pidfd_open is not refused", errno);
  }
  siginfo_t info{};
  if (waitid(P_PIDFD, 0, &info, WEXITED | WNOHANG) != -1 || errno != ENOSYS) {
    give_up("waitid(P_PIDFD) is not refused", errno);
  }
  if (waitid(P_PID, static_cast<id_t>(getpid()), &info, WEXITED | WNOHANG) != -1 ||
      errno != ECHILD) {
    give_up("waitid(P_PID) does not answer as it should", errno);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: orvo_without_pidfd PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  std::vector<sock_filter> program = filter_program();
  const sock_fprog filter{.len = static_cast<unsigned short>(program.size()),
                          .filter = program.data()};
  // Without no_new_privs only a privileged process may install a filter; with it, any may.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) give_up("PR_SET_NO_NEW_PRIVS", errno);
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) give_up("PR_SET_SECCOMP", errno);
  check_filter();
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "orvo_without_pidfd: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
