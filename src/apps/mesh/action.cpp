// The mesh command's action.
#include "apps/mesh/action.hpp"

#include "base/error.hpp"
#include "entry/last_line.hpp"
#include "sys/signal_intake.hpp"

namespace orvo::apps::mesh {

entry::ActionEnd run_mesh_command(cli::Command& command, const orvo::mesh::MeshOptions& options) {
  // Taken from the first moment, so that one that comes while the run sets up waits, pending, for
  // its loop, which then ends every step it started; one that whoever started us ignores stays
  // ignored. As the reaper of what the steps leave behind, the run ends those too as the intake
  // goes. SIGHUP too: the end of salloc's terminal, or salloc --kill-command as the allocation
  // goes, prints what was measured as SIGTERM does.
  Expected<sys::SignalIntake> signals =
      sys::SignalIntake::take({.subreaper = true, .hangup = true});
  if (!signals) {
    command.println("Error:", Error::wrap("failed to take SIGINT and SIGTERM", signals.error()));
    return entry::ActionEnd::failure();
  }
  const orvo::mesh::MeshOutcome outcome = orvo::mesh::run_mesh(options, *signals);
  if (outcome.error) {
    // The status is 1 whether the line is written or a signal ends the wait for standard error.
    (void)entry::print_serving_signals("Error: " + outcome.error->message() + "\n",
                                       signals->fd().value_or(-1));
  }
  return {.status = outcome.status};
}

}  // namespace orvo::apps::mesh
