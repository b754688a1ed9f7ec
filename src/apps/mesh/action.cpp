// The mesh command's action.
#include "apps/mesh/action.hpp"

#include <csignal>

#include "base/error.hpp"
#include "entry/last_line.hpp"
#include "sys/child.hpp"
#include "sys/fd.hpp"
#include "sys/signals.hpp"

namespace orvo::apps::mesh {
namespace {

// Blocked from the first moment, so that one that comes while the run sets up waits, pending, for
// its loop, which then ends every step it started; SIGCHLD tells that loop of a step's end where
// the kernel has no pidfd. As the reaper of what the steps leave behind, the run can end those too.
Expected<void> take_signals() {
  if (Expected<void> blocked = sys::block_signals({SIGINT, SIGTERM, SIGCHLD}); !blocked) {
    return std::unexpected(Error::wrap("failed to take SIGINT and SIGTERM", blocked.error()));
  }
  if (Expected<void> reset = sys::default_action(SIGCHLD); !reset) return reset;
  return sys::become_subreaper();
}

}  // namespace

entry::ActionEnd run_mesh_command(cli::Command& command, const orvo::mesh::MeshOptions& options) {
  if (Expected<void> taken = take_signals(); !taken) {
    command.println("Error:", taken.error());
    return entry::ActionEnd::failure();
  }
  const orvo::mesh::MeshOutcome outcome = orvo::mesh::run_mesh(options);
  if (outcome.error) {
    // The status is 1 whether the line is written or a signal ends the wait for standard error.
    const Expected<sys::Fd> signals = sys::open_signal_fd({SIGINT, SIGTERM});
    (void)entry::print_serving_signals("Error: " + outcome.error->message() + "\n",
                                       signals ? signals->get() : -1);
  }
  return {.status = outcome.status};
}

}  // namespace orvo::apps::mesh
