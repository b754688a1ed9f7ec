// The launcher over Slurm: the allocation's nodes from the job's environment, their addresses
// from scontrol, each process a job step started with srun.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mesh/launcher.hpp"
#include "sys/signal_intake.hpp"

namespace orvo::mesh {

class SlurmLauncher final : public Launcher {
 public:
  // Reads the allocation from SLURM_JOB_ID and SLURM_JOB_NODELIST (SLURM_NODELIST on older
  // releases) and finds srun, scontrol and squeue on PATH. Fails with "not inside a Slurm
  // allocation: run orvo-mesh under salloc or sbatch (SLURM_JOB_ID is not set)", or with the
  // failed lookup. Its scontrol, squeue and scancel serve `signals` while they run (see
  // command_output), which must outlive the launcher.
  [[nodiscard]] static Expected<std::unique_ptr<SlurmLauncher>> from_environment(
      sys::SignalIntake& signals);

  ~SlurmLauncher() override = default;

  [[nodiscard]] Expected<std::vector<std::string>> nodes() override;

  // One `scontrol show node -o` for all of them; each node's NodeAddr, as Slurm itself reaches
  // it, never a name looked up here.
  [[nodiscard]] Expected<std::vector<MeshNode>> addresses(
      std::span<const std::string> names) override;

  // One job step of one task a node: `srun --jobid=<job> -N <n> -n <n> --ntasks-per-node=1 -w
  // <nodes> --overlap --label --input=all --kill-on-bad-exit=0 --quiet -J <step name> --
  // <command>`, sharing the allocation with whatever else runs in it, its standard input for every
  // task, a task's failure ending no other, the step named after this run for clean_up(). Slurm
  // numbers the tasks in its own order of the nodes.
  [[nodiscard]] std::vector<std::string> on_every_node(
      std::span<const std::string> nodes, std::span<const std::string> command) override;

  // SLURM_JOB_ID.
  [[nodiscard]] std::string job_id() const override { return job_id_; }

  // `squeue -h -j <job> -o %L`, read by parse_time_left().
  [[nodiscard]] Expected<std::optional<std::chrono::seconds>> time_left() override;

  // Cancels the steps of this allocation that carry this run's step name.
  void clean_up() override;

 private:
  explicit SlurmLauncher(sys::SignalIntake& signals) : signals_(&signals) {}

  sys::SignalIntake* signals_;
  std::string job_id_;
  std::string nodelist_;
  std::string step_name_;
  std::string srun_;
  std::string scontrol_;
  std::string squeue_;
  std::string scancel_;
};

// The NodeAddr of every node in `scontrol show node -o` output (one line per node), in the order
// of `names`. Fails with "no address for node <name>" when one is missing.
[[nodiscard]] Expected<std::vector<MeshNode>> node_addresses(std::string_view scontrol_output,
                                                             std::span<const std::string> names);

// The time left of squeue's %L: "[days-][hours:]minutes:seconds" (or seconds alone); none for
// "UNLIMITED", "NOT_SET" and "INVALID" (no limit that Slurm knows). Fails with "squeue gave no
// time left that can be read: \"<text>\"".
[[nodiscard]] Expected<std::optional<std::chrono::seconds>> parse_time_left(std::string_view text);

}  // namespace orvo::mesh
