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

// What a mesh needs of a cluster engine. Each process on a node is started here as a local child
// (srun, say) that runs it there, relays its standard output and error, ends with its status, and
// passes SIGTERM on to it.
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

  // The argument vector of a local process that runs `command` on `node`, marked as this run's.
  [[nodiscard]] virtual std::vector<std::string> on_node(const std::string& node,
                                                         std::span<const std::string> command) = 0;

  // The engine's name for the job this run belongs to (Slurm's job id); empty when it has none.
  [[nodiscard]] virtual std::string job_id() const { return {}; }

  // The time the allocation has left, from the engine's own records; none when it has no limit,
  // which is the default for an engine without one. Fails with the query's error.
  [[nodiscard]] virtual Expected<std::optional<std::chrono::seconds>> time_left() {
    return std::nullopt;
  }

  // Ends what this run started that may outlive its local process (a step whose local process
  // was killed); a best effort, called once at the end when any such process was killed.
  virtual void clean_up() = 0;
};

}  // namespace orvo::mesh
