// A real Slurm cluster on this machine for GoogleTest programs: tests/slurm/slurm_cluster.sh's
// nodes, each in a network namespace of its own, owned by a value that takes them down.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {

// A process running in one of the cluster's node namespaces (not a Slurm daemon).
struct NodeProcess {
  int node = 0;  // 1 for node1
  pid_t pid = -1;
  std::string command_line;  // its arguments joined by spaces
};

// One line per process, "node2 1234 iperf3 -c 198.18.0.11 ...", for a test's failure message.
[[nodiscard]] std::string listing(const std::vector<NodeProcess>& processes);

// Why a cluster cannot be made here at all (not root, Slurm's packages missing), or empty when it
// can: a test skips with this text, while a failed up() on a capable machine is a failure. With
// ORVO_REQUIRE_SLURM=1 it is always empty, so that a machine that cannot make one fails.
[[nodiscard]] std::string slurm_cluster_unavailable();

// A duration as Slurm's commands print one ("0:58", "1:00:00", "2-03:04:05"), in seconds; -1 for
// anything else ("UNLIMITED", "NOT_SET", "INVALID").
[[nodiscard]] int slurm_duration_s(std::string_view text);

// The slurm.conf settings that a test program's cluster chooses.
struct ClusterOptions {
  // MaxStepCount: the steps one job may start (the batch script is not one of them); srun's
  // request for one more fails with "srun: error: Unable to create step for job <id>: Step limit
  // reached for this job". 0 keeps Slurm's own bound, 40000.
  int max_steps = 0;
  // KillWait: the seconds between SIGTERM and SIGKILL to the processes of a job or step that is
  // cancelled or reaches its time limit.
  int kill_wait_s = 2;
  // A second network beside the first, as a fabric beside a management network: interface fab0
  // in every node, on a bridge of its own, addresses fabric_address(); shaped apart.
  bool fabric = false;
};

// Which of a cluster's networks a shaping is on: the first (eth0 in every node, the NodeAddr
// addresses) or the second (fab0, ClusterOptions::fabric).
enum class Network { kFirst, kFabric };

// A batch script to submit with sbatch.
struct BatchJob {
  int nodes = 1;
  int time_limit_min = 10;  // sbatch --time: Slurm's time limits are whole minutes
  std::string script;       // the script's text, "#!/bin/sh\n..."
  // Where its standard output and error go (sbatch --output): a path in the folder the job runs
  // in, state_dir(), when relative. The nodes share this machine's file system, so the test
  // reads the file where the job's first node wrote it.
  std::string output_path = "job-%j.out";
  std::vector<std::string> flags{};  // more of sbatch's options, before the script
};

// One slurmctld in this (the root) network namespace and nodes node1..nodeN, each a slurmd in a
// network and UTS namespace of its own, joined by a bridge; munge, configuration and state in a
// temporary folder. Client commands (salloc, srun, squeue, scontrol) reach it with env() set.
// Not copyable or movable: it owns the daemons, and its destructor stops them and removes the
// namespaces, links and folder, whatever the tests left running on the nodes.
class SlurmCluster {
 public:
  static constexpr int kMaxNodes = 128;

  // Starts `nodes` nodes (1 to kMaxNodes) and returns once Slurm shows them all idle: a few
  // seconds for 4, about 10 for 64 on a loaded 8-core machine (20 s and one for every 4 nodes
  // at most). The error carries slurm_cluster.sh's message: what failed, with the daemons' log
  // tails.
  [[nodiscard]] static Expected<std::unique_ptr<SlurmCluster>> up(
      int nodes, const ClusterOptions& options = {});

  ~SlurmCluster();
  SlurmCluster(const SlurmCluster&) = delete;
  SlurmCluster& operator=(const SlurmCluster&) = delete;

  [[nodiscard]] int nodes() const { return nodes_; }

  // "node<node>".
  [[nodiscard]] static std::string name(int node);

  // The address of `node` (1..nodes()): 198.18.K.(10 + node), K being 0 unless another cluster
  // holds that subnet already.
  [[nodiscard]] std::string address(int node) const;

  // The address of `node` on the second network (ClusterOptions::fabric): 198.18.(100 + K).(10 +
  // node); empty without one.
  [[nodiscard]] std::string fabric_address(int node) const;

  // The controller's address, on the bridge in this namespace: 198.18.K.1.
  [[nodiscard]] std::string controller_address() const;

  // "NAME=value" entries to add to a client command's environment (SLURM_CONF).
  [[nodiscard]] const std::vector<std::string>& env() const { return env_; }

  // The folder holding slurm.conf, the munge key and socket, the spools and the daemons' logs.
  [[nodiscard]] const std::string& state_dir() const { return state_dir_; }

  // Limits the directed link from node `from` to node `to` to `rate` (tc's units: "100mbit"):
  // packets node `from` sends to node `to`'s address on `network`, and only those. Calling it
  // again for the same pair changes the rate.
  [[nodiscard]] Expected<void> shape(int from, int to, std::string_view rate,
                                     Network network = Network::kFirst) const;

  // Limits the data `node` sends on `network`, to every node together, to `rate`: its IP packets
  // of 256 bytes or more. Its ACKs and other short packets pass unshaped, so that what it
  // receives stays as fast as it was. A link of its shaped with shape() keeps that link's rate.
  [[nodiscard]] Expected<void> shape_sending(int node, std::string_view rate,
                                             Network network = Network::kFirst) const;

  // The salloc command line that runs `command` in an allocation of `nodes` nodes: quiet (none of
  // salloc's own notices on standard error), with a time limit as a backstop.
  [[nodiscard]] static std::vector<std::string> salloc_argv(
      int nodes, const std::vector<std::string>& command);

  // Runs `command` inside `salloc -N nodes` to its end with env() set, bounded by `timeout_s`: at
  // the deadline salloc gets SIGTERM (which cancels the allocation) and that is a harness
  // failure. The status is salloc's, which is the command's.
  [[nodiscard]] Outcome run_in_allocation(int nodes, const std::vector<std::string>& command,
                                          int timeout_s = 120) const;

  // Starts `command` inside `salloc -N nodes`, to be read and signalled as it runs. The Session
  // is salloc; allocated_command() finds the command itself.
  [[nodiscard]] std::unique_ptr<Session> start_in_allocation(
      int nodes, const std::vector<std::string>& command) const;

  // The pid of the command that salloc `salloc_pid` runs (its child), waiting up to `timeout_ms`
  // for it to be started; -1 when there is none.
  [[nodiscard]] static pid_t allocated_command(pid_t salloc_pid, int timeout_ms = 10000);

  // The cluster's jobs that have not ended ("12"), from squeue.
  [[nodiscard]] Expected<std::vector<std::string>> jobs() const;

  // The job steps running in the cluster ("12.0"), from `squeue -s`.
  [[nodiscard]] Expected<std::vector<std::string>> steps() const;

  // Submits `job` (sbatch --parsable, run from state_dir()); its id ("12").
  [[nodiscard]] Expected<std::string> submit(const BatchJob& job) const;

  // A job's fields as `scontrol show job -o` gives them ("JobState" -> "RUNNING", "ExitCode" ->
  // "0:9", "TimeLimit" -> "00:01:00"). Slurm keeps an ended job's record for MinJobAge, 300 s.
  [[nodiscard]] Expected<std::map<std::string, std::string>> job_fields(
      const std::string& job) const;

  // Its JobState: PENDING, RUNNING, COMPLETING, then COMPLETED, FAILED, CANCELLED, TIMEOUT, ...
  [[nodiscard]] Expected<std::string> job_state(const std::string& job) const;

  // Waits up to `timeout_ms` for the job's JobState to be `state`; true once it is.
  bool wait_job_state(const std::string& job, std::string_view state, int timeout_ms = 30000) const;

  // scancel: the job's steps and batch script get SIGTERM, and SIGKILL KillWait seconds later.
  [[nodiscard]] Expected<void> cancel(const std::string& job) const;

  // The time the job has left, in seconds, as Slurm gives it (`squeue -o %L`: its time limit
  // less the time it has run); an error for a job with no limit.
  [[nodiscard]] Expected<int> time_left_s(const std::string& job) const;

  // Brings a running job's end time to now (`scontrol update EndTime=now`): slurmctld checks
  // time limits only every 30 s, and at its next check ends the job as at its time limit ("***
  // JOB <id> ON node1 CANCELLED AT ... DUE TO TIME LIMIT ***", state TIMEOUT), SIGTERM then
  // SIGKILL after KillWait; sooner than a job of one minute's limit, which ends 60 to 90 s after
  // its start. Slurm then shows a time limit of a minute (and time left from it) still.
  [[nodiscard]] Expected<void> expire(const std::string& job) const;

  // What runs in the nodes' namespaces besides slurmd and slurmstepd: the steps' tasks and all
  // they started (matched by /proc/PID/ns/net), in pid order.
  [[nodiscard]] std::vector<NodeProcess> node_processes() const;

  // Waits up to `timeout_ms` for the cluster to hold no job, no step and no node process; true
  // once so. A cancelled step's tasks get SIGKILL two seconds after SIGTERM, and Slurm takes a
  // moment to forget a step and a job that has ended.
  bool wait_idle(int timeout_ms = 15000) const;

 private:
  explicit SlurmCluster(int nodes) : nodes_(nodes), state_dir_(dir_.path().string()) {}

  // Reads STATE_DIR/env, which `up` writes.
  [[nodiscard]] Expected<void> read_env();

  TempDir dir_;
  int nodes_;
  std::string state_dir_;
  std::string subnet_;         // "198.18.0"
  std::string fabric_subnet_;  // "198.18.100", or empty
  std::vector<std::string> env_;
  std::vector<std::string> netns_;  // the namespace of node i + 1
  mutable int scripts_ = 0;         // batch scripts written, for their names
  bool running_ = false;            // whether down is owed
};

}  // namespace orvo::testing
