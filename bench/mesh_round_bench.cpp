// What a round of orvo-mesh costs beyond its tests' duration, on a real Slurm allocation: run it
// under salloc (bench/mesh_rounds.sh does, over a cluster of network-namespace nodes).
//
//   mesh_round_bench [DURATION [RUNS]]   (defaults 1 and 3)
//
// Each run is a whole mesh over the allocation's nodes, as orvo-mesh runs it: one step of an
// agent a node, N-1 rounds of tests, the agents ended. Printed: the step's launch (from the run's
// start to its first round's: srun, every node's agent and its first server, their hellos), every
// round's time less the duration (every node's fresh server, the tests' own start and end, both
// results back), their median and largest, and the whole run's time beside (N-1) x duration.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "mesh/mesh_engine.hpp"
#include "mesh/mesh_run.hpp"
#include "mesh/schedule.hpp"
#include "mesh/slurm_launcher.hpp"
#include "sys/child.hpp"
#include "sys/event_loop.hpp"
#include "sys/signal_intake.hpp"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "mesh_round_bench: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t duration = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (duration == 0 || runs < 1) return fail("usage: mesh_round_bench [DURATION [RUNS]]");
  auto signals = orvo::sys::SignalIntake::take();
  if (!signals) return fail("cannot take signals: " + signals.error().message());
  auto launcher = orvo::mesh::SlurmLauncher::from_environment(*signals);
  if (!launcher) return fail(launcher.error().message());
  auto names = (*launcher)->nodes();
  if (!names) return fail(names.error().message());
  auto nodes = (*launcher)->addresses(*names);
  if (!nodes) return fail(nodes.error().message());

  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each run as it ends, in order with errors
  std::vector<double> overheads;
  std::vector<double> launches;
  std::size_t failures = 0;
  std::printf("%zu nodes, %llu s tests\n", nodes->size(),
              static_cast<unsigned long long>(duration));
  for (int run = 0; run < runs; ++run) {
    orvo::mesh::MeshPlan plan{
        .agent_command = {ORVO_MESH_BINARY, "__agent"},
        .duration = duration,
        .schedule = orvo::mesh::Schedule::kRounds,
        .nodes = *nodes,
        .rounds = orvo::mesh::schedule_pairs(nodes->size(), orvo::mesh::Schedule::kRounds)};
    std::optional<std::chrono::steady_clock::time_point> first_round_end;
    plan.on_round_end = [&](const orvo::mesh::RoundProgress& /*progress*/) {
      if (!first_round_end) first_round_end = std::chrono::steady_clock::now();
    };
    orvo::sys::EventLoop loop;
    orvo::mesh::MeshEngine mesh(loop, **launcher, std::move(plan), *signals);
    const auto started = std::chrono::steady_clock::now();
    mesh.start();
    if (auto ran = loop.run(); !ran) return fail(ran.error().message());
    const double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A failed pair is reported, not hidden: its round's time still counts.
    for (const orvo::mesh::PairOutcome& pair : mesh.result().pairs) {
      if (!pair.failed()) continue;
      ++failures;
      std::printf("run %d: %s <- %s failed: %s\n", run + 1, (*nodes)[pair.client].name.c_str(),
                  (*nodes)[pair.server].name.c_str(), pair.error.c_str());
    }
    if (!first_round_end || mesh.round_times().empty()) return fail("no round");
    const double launch = std::chrono::duration<double>(*first_round_end - started).count() -
                          mesh.round_times().front().count();
    launches.push_back(launch);
    std::printf(
        "run %d: %.2f s in all (%zu rounds of %llu s: %.0f s); the step's launch %.3f s; rounds "
        "beyond the tests:",
        run + 1, total, mesh.round_times().size(), static_cast<unsigned long long>(duration),
        static_cast<double>(mesh.round_times().size() * duration), launch);
    for (const auto& time : mesh.round_times()) {
      const double overhead = time.count() - static_cast<double>(duration);
      overheads.push_back(overhead);
      std::printf(" %.3f", overhead);
    }
    std::printf("\n");
  }
  std::sort(overheads.begin(), overheads.end());
  std::sort(launches.begin(), launches.end());
  std::printf("the step's launch: median %.3f s, least %.3f s, largest %.3f s (%zu runs)\n",
              launches[launches.size() / 2], launches.front(), launches.back(), launches.size());
  std::printf(
      "per round beyond the tests: median %.3f s, least %.3f s, largest %.3f s (%zu rounds)\n",
      overheads[overheads.size() / 2], overheads.front(), overheads.back(), overheads.size());
  if (failures > 0) std::printf("%zu pairs failed\n", failures);
  std::fflush(stdout);
  return failures > 0 ? 1 : 0;
}
