// The agent's action.
#include "apps/mesh/agent_command.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/mesh/benchmark_command_lines.hpp"
#include "base/error.hpp"
#include "entry/last_line.hpp"
#include "mesh/agent.hpp"
#include "mesh/mesh_run.hpp"
#include "sys/signal_intake.hpp"

namespace orvo::apps::mesh {
namespace {

// An unset variable and one set to an empty string both fail with the same "NAME is not set"
// message.
Expected<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fail(std::string(name) + " is not set");
  return std::string(value);
}

Expected<std::size_t> task_number(const std::string& text) {
  std::size_t task = 0;
  // from_chars must consume the whole text: "3" gives 3, while "", "3x" and "-1" fail with the
  // text quoted, as does a value too large for size_t.
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), task);
  if (failure != std::errc{} || end != text.data() + text.size()) {
    return fail("SLURM_PROCID is not a task number: " + text);
  }
  return task;
}

// The agent's settings from its environment and where this program is.
Expected<orvo::mesh::agent::AgentSettings> agent_settings() {
  // Each step hands back the first failure unchanged, so this order decides which message is seen:
  // task number, then node name, then the benchmark path.
  Expected<std::string> task = environment("SLURM_PROCID");
  if (!task) return std::unexpected(std::move(task.error()));
  Expected<std::size_t> number = task_number(*task);
  if (!number) return std::unexpected(std::move(number.error()));
  Expected<std::string> node = environment("SLURMD_NODENAME");
  if (!node) return std::unexpected(std::move(node.error()));
  Expected<std::string> benchmark = orvo::mesh::benchmark_beside_this_program();
  if (!benchmark) return std::unexpected(std::move(benchmark.error()));
  return orvo::mesh::agent::AgentSettings{.benchmark = std::move(*benchmark),
                                          .command_lines = benchmark_command_lines(),
                                          .task = *number,
                                          .node = std::move(*node)};
}

}  // namespace

entry::ActionEnd run_agent_command(cli::Command& command, const std::string& interface) {
  // As the run's own: taken from the first moment, and the agent the reaper of what it starts,
  // so that nothing of it outlives it. srun passes SIGTERM, SIGINT and SIGHUP on to its tasks.
  Expected<sys::SignalIntake> signals =
      sys::SignalIntake::take({.subreaper = true, .hangup = true});
  // Signals are taken before the environment is read, so one that arrives during setup waits,
  // pending, instead of ending the process at once.
  if (!signals) {
    command.println("Error:", Error::wrap("failed to take SIGINT and SIGTERM", signals.error()));
    return entry::ActionEnd::failure();
  }
  Expected<orvo::mesh::agent::AgentSettings> settings = agent_settings();
  if (!settings) {
    // Setup failures are written with println, not while serving signals as the run's own error is
    // below.
    command.println("Error:", settings.error());
    return entry::ActionEnd::failure();
  }
  // The --interface value is set after the environment is read; it is empty when the flag was not
  // given.
  settings->interface = interface;
  const orvo::mesh::agent::AgentOutcome outcome = orvo::mesh::agent::run_agent(*settings, *signals);
  // Whether the line reaches standard error or a signal ends the wait, the status still comes from
  // the outcome.
  if (outcome.error) {
    (void)entry::print_serving_signals("Error: " + outcome.error->message() + "\n",
                                       signals->fd().value_or(-1));
  }
  // Only the status is passed on; the signal field stays at its default.
  return {.status = outcome.status};
}

}  // namespace orvo::apps::mesh
