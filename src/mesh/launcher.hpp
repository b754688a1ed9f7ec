// The seam to the engine that runs processes on the cluster's nodes: Slurm today, another later.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "mesh/mesh_result.hpp"

namespace orvo::mesh {

// What a mesh needs of a cluster engine: the nodes, their addresses, and one local process (srun,
// say) that runs a command on all of them at once and relays what each says.
class Launcher {
 public:
  Launcher() = default;
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  virtual ~Launcher() = default;

  // The nodes this run may use, in the engine's order.
  [[nodiscard]] virtual Expected<std::vector<std::string>> nodes() = 0;

  // Each named node with the address its server is reached at, from the engine's own records.
  [[nodiscard]] virtual Expected<std::vector<MeshNode>> addresses(
      std::span<const std::string> names) = 0;

  // The argument vector of one local process that runs `command` on every one of `nodes` at
  // once, as task t on nodes[t] or in the engine's own order of them, one task a node: its
  // standard input reaches every task; every task's lines of standard output and error come out of
  // its own with the task's number first ("3: ...", padded with spaces before it); each task finds
  // its number in SLURM_PROCID and its node's name in SLURMD_NODENAME; it passes SIGTERM on to the
  // tasks and ends once they all have. Marked as this run's, for clean_up().
  [[nodiscard]] virtual std::vector<std::string> on_every_node(
      std::span<const std::string> nodes, std::span<const std::string> command) = 0;

  // The engine's name for the job this run belongs to (Slurm's job id); empty when it has none.
  [[nodiscard]] virtual std::string job_id() const { return {}; }

  // The time the allocation has left, from the engine's own records; none when it has no limit,
  // which is the default for an engine without one. Fails with the query's error.
  [[nodiscard]] virtual Expected<std::optional<std::chrono::seconds>> time_left() {
    return std::nullopt;
  }

  // Ends what this run started that may outlive its local process (the tasks of a local process
  // that was killed); a best effort, called once at the end when such a process was killed.
  virtual void clean_up() = 0;
};

}  // namespace orvo::mesh
