// A mesh run from its options to its printed matrix.
#include "mesh/mesh_run.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "iperf/client_run.hpp"
#include "iperf/iperf3_command.hpp"
#include "mesh/heatmap_svg.hpp"
#include "mesh/hostlist.hpp"
#include "mesh/mesh_engine.hpp"
#include "mesh/mesh_json.hpp"
#include "mesh/mesh_text.hpp"
#include "mesh/schedule.hpp"
#include "mesh/slurm_launcher.hpp"
#include "sys/event_loop.hpp"
#include "sys/fd.hpp"
#include "sys/path_write.hpp"
#include "sys/served_write.hpp"
#include "sys/syscall.hpp"

namespace orvo::mesh {
namespace {

// Beyond the client's own limit: srun's start of the step on the node, and its end.
constexpr std::uint64_t kStepMarginSeconds = 20;

MeshOutcome failed(std::string message) {
  return {.status = 1, .error = Error(std::move(message))};
}

MeshOutcome failed(Error error) { return {.status = 1, .error = std::move(error)}; }

// Each test runs as long as asked (0 would be iperf3's test without end), and no longer than
// iperf3 takes.
std::optional<MeshOutcome> refuse_duration(std::uint64_t duration) {
  if (duration >= 1 && duration <= iperf::kMaxDurationSeconds) return std::nullopt;
  return failed("the duration must be from 1 to " + std::to_string(iperf::kMaxDurationSeconds) +
                " seconds");
}

// A heatmap that could not be written would be found only once everything has been measured.
std::optional<MeshOutcome> refuse_svg_path(const std::string& path) {
  if (path.empty()) return std::nullopt;
  Expected<void> usable = sys::check_path_writable(path);
  if (usable) return std::nullopt;
  return failed(Error::wrap("cannot write the heatmap to " + path, std::move(usable.error())));
}

// The nodes to measure: the allocation's, or those of `nodelist`, each of which must be in it.
Expected<std::vector<std::string>> chosen_nodes(Launcher& launcher, const std::string& nodelist) {
  Expected<std::vector<std::string>> allocation = launcher.nodes();
  if (!allocation) return allocation;
  if (nodelist.empty()) return allocation;
  Expected<std::vector<std::string>> chosen = expand_hostlist(nodelist);
  if (!chosen) return chosen;
  const std::unordered_set<std::string> allocated(allocation->begin(), allocation->end());
  for (const std::string& node : *chosen) {
    if (!allocated.contains(node)) {
      return fail("node " + node + " of --nodelist is not in this allocation (" +
                  compress_hostlist(*allocation) + ")");
    }
  }
  return chosen;
}

// Runs the plan's steps on a loop that also takes the signals served on `signal_fd` (-1: none).
Expected<void> measure(sys::EventLoop& loop, MeshEngine& run, sys::SignalIntake& signals,
                       int signal_fd) {
  if (signal_fd >= 0) {
    loop.watch(signal_fd, POLLIN, [&](short) {
      // Both may be pending: the other is taken in the next round, and interrupts nothing more.
      (void)signals.take_pending();
      run.interrupt();
    });
  }
  run.start();
  return loop.run();
}

}  // namespace

Expected<std::string> benchmark_beside_this_program() {
  std::error_code failure;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failure);
  if (failure) {
    return fail("orvo-benchmark is not beside orvo-mesh: /proc/self/exe: " + failure.message());
  }
  std::filesystem::path benchmark = self.parent_path() / "orvo-benchmark";
  if (::access(benchmark.c_str(), X_OK) != 0) {
    return std::unexpected(Error::wrap("orvo-benchmark is not beside orvo-mesh",
                                       sys::syscall_error(benchmark.string(), errno)));
  }
  return benchmark.string();
}

MeshOutcome run_mesh(const MeshOptions& options, const BenchmarkCommandLines& command_lines,
                     sys::SignalIntake& signals) {
  if (std::optional<MeshOutcome> refused = refuse_duration(options.duration)) return *refused;
  Expected<std::unique_ptr<SlurmLauncher>> launcher = SlurmLauncher::from_environment(signals);
  if (!launcher) return failed(std::move(launcher.error()));
  Expected<std::string> benchmark = benchmark_beside_this_program();
  if (!benchmark) return failed(std::move(benchmark.error()));
  return run_mesh_with(**launcher, options, *benchmark, command_lines, signals);
}

MeshOutcome run_mesh_with(Launcher& launcher, const MeshOptions& options,
                          const std::string& benchmark, const BenchmarkCommandLines& command_lines,
                          sys::SignalIntake& signals) {
  if (std::optional<MeshOutcome> refused = refuse_duration(options.duration)) return *refused;
  if (std::optional<MeshOutcome> refused = refuse_svg_path(options.svg_path)) return *refused;
  Expected<std::vector<std::string>> names = chosen_nodes(launcher, options.nodelist);
  if (!names) return failed(std::move(names.error()));
  if (names->size() < 2) {
    return failed("a mesh needs at least 2 nodes, and " +
                  std::string(options.nodelist.empty() ? "the allocation" : "--nodelist") +
                  " has " + std::to_string(names->size()));
  }
  Expected<std::vector<MeshNode>> nodes = launcher.addresses(*names);
  // A signal that ended the launcher's question to the cluster ends the run, nothing more said.
  if (signals.taken() != 0) return {.status = 1, .error = std::nullopt};
  if (!nodes) return failed(std::move(nodes.error()));
  const Expected<int> signal_fd = signals.fd();
  if (!signal_fd) return failed(signal_fd.error());

  const Schedule schedule = options.serial ? Schedule::kSerial : Schedule::kRounds;
  const std::uint64_t client_limit =
      *iperf::client_time_limit(options.duration) + kStepMarginSeconds;
  MeshPlan plan{.benchmark = benchmark,
                .command_lines = command_lines,
                .duration = options.duration,
                .schedule = schedule,
                .nodes = *nodes,
                .rounds = schedule_pairs(nodes->size(), schedule),
                .client_limit = std::chrono::seconds(client_limit)};
  sys::EventLoop loop;
  MeshEngine run(loop, launcher, std::move(plan), signals);
  Expected<void> measured = measure(loop, run, signals, *signal_fd);
  if (run.killed_any()) launcher.clean_up();
  if (!measured) return failed(std::move(measured.error()));
  if (run.interrupted()) return {.status = 1, .error = std::nullopt};

  const MeshResult result = run.result();
  std::string output;
  if (options.json_output) {
    Expected<std::string> json = format_mesh_json(result);
    if (!json) return failed(Error::wrap("failed to encode the matrix as JSON", json.error()));
    output = std::move(*json);
  } else {
    output = format_mesh_text(result);
  }
  // Written as the reader takes it, with SIGINT and SIGTERM served: one that comes while standard
  // output or the heatmap's file takes nothing ends the run as one during the measurement does.
  const Expected<sys::ServedWrite> printed =
      sys::write_serving_signals(STDOUT_FILENO, output, "failed to write the matrix", *signal_fd);
  if (!printed) return failed(printed.error());
  if (printed->interrupted()) return {.status = 1, .error = std::nullopt};
  if (!options.svg_path.empty()) {
    const Expected<sys::ServedWrite> written = sys::write_path_serving_signals(
        options.svg_path, format_heatmap_svg(result),
        "failed to write the heatmap to " + options.svg_path, *signal_fd);
    if (!written) return failed(written.error());
    if (written->interrupted()) return {.status = 1, .error = std::nullopt};
  }
  return {.status = run.any_failed() ? 1 : 0, .error = std::nullopt};
}

}  // namespace orvo::mesh
