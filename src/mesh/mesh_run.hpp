// A mesh run: every ordered pair of a Slurm allocation's nodes measured with orvo-benchmark, in
// rounds or one pair at a time, and the matrix printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "mesh/launcher.hpp"
#include "sys/signal_intake.hpp"

namespace orvo::mesh {

// The most times a failed pair is measured again (MeshOptions::retries): each retry may add a
// round of tests, so a larger number would only keep a broken link's run going.
inline constexpr std::uint64_t kMaxRetries = 10;

struct MeshOptions {
  std::uint64_t duration = 5;  // seconds of each test
  bool json_output = false;
  bool serial = false;   // one pair at a time instead of rounds
  std::string nodelist;  // a Slurm hostlist within the allocation; empty: the whole allocation
  std::string svg_path;  // where the heatmap goes; empty: none
  // How many of the N-1 rounds to measure, chosen at random by `seed` (drawn when not
  // `seed_given`); 0 or N-1: all of them.
  std::uint64_t rounds = 0;
  std::uint64_t seed = 0;
  bool seed_given = false;
  bool quiet = false;         // no progress on standard error
  std::uint64_t retries = 1;  // how often a failed pair is measured again, at most kMaxRetries
  // The network interface to measure over, at each node's own address on it; empty: NodeAddr.
  std::string interface;
  // The verdict's flags as given (read_verdict_settings): a floor in bit/s ("9.5G"; empty: none),
  // the fraction of the median below which a pair is slow without one, and, with a baseline (an
  // earlier orvo-mesh -j document; empty: none), the fall in percent beyond which it is slow.
  std::string min_bandwidth;
  std::string relative = "0.5";
  std::string baseline_path;
  std::string max_drop = "20";
};

// How the run ended: status 0 when every pair was measured and none is slow, 2 when every pair was
// measured and some are slow (the verdict, judge_mesh), 1 otherwise; `error`, when set, is
// the one line for standard error after "Error: " (the run could not start, or a signal ended the
// writing of its forms and nothing more is said: then it is empty and the status 1).
struct MeshOutcome {
  int status = 0;
  std::optional<Error> error{};
};

// Runs the mesh inside the Slurm allocation this process belongs to and writes the matrix to
// standard output (and the heatmap to options.svg_path), running this program's agent on every
// node (which runs the orvo-benchmark beside it). A signal that `signals` serves interrupts the
// run: the agents' step is stopped (MeshEngine::interrupt), and the forms are written with what was
// measured, every other pair not measured; status 1. A second signal while the steps stop kills
// them; one while a form is written ends the run there, with status 1 and nothing more said.
// Options out of bounds are refused before anything else: "the duration must be from 1 to
// 2147483647 seconds", "--retries must be from 0 to 10", read_verdict_settings's errors.
// The heatmap's path is checked, and the baseline read (read_baseline's errors), before anything
// else is asked of the cluster ("cannot write the heatmap to <path>: <reason>"); a regular file
// there is replaced whole once the heatmap has been written beside it, a FIFO or a device written
// to directly.
[[nodiscard]] MeshOutcome run_mesh(const MeshOptions& options, sys::SignalIntake& signals);

// run_mesh over any launcher, with `agent_command` the agent's command line on the nodes. The
// launcher's nodes are the allocation: --nodelist must name some of them. Before any step, a run
// that needs more than the allocation's time left (Launcher::time_left) is refused: it needs a
// second more than each round's tests and the servers' start (the port limit, 15 s). The error
// names both times and the rounds that would fit: "the run needs about 1m48s (3 rounds of 30 s
// tests and the servers' start) and the allocation has 59s left; --rounds 1 would fit" (", too
// little for one round" when none would).
[[nodiscard]] MeshOutcome run_mesh_with(Launcher& launcher, const MeshOptions& options,
                                        const std::vector<std::string>& agent_command,
                                        sys::SignalIntake& signals);

// This program's own executable, which is orvo-mesh's path on the nodes too. Fails with
// "/proc/self/exe: <reason>".
[[nodiscard]] Expected<std::string> this_program();

// orvo-benchmark beside this program's own executable, which is how the packages install them.
// Fails with "orvo-benchmark is not beside orvo-mesh: <path>: <reason>".
[[nodiscard]] Expected<std::string> benchmark_beside_this_program();

}  // namespace orvo::mesh
