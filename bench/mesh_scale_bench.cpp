// What the run itself costs at scale on one machine: the real MeshEngine driving mesh_agents_sim,
// which answers as the N agents of the run's one job step would, at once:
//
//   mesh_scale_bench NODES [ROUNDS [--no-forms]]
//
// ROUNDS: all N-1 by default, else the first ROUNDS of them; --no-forms: the run only (the text
// form of 10,000 nodes would be two matrices of 10^8 cells).
//
// Printed: the run's CPU time in this process alone (getrusage RUSAGE_SELF, user and system; the
// simulator is another process), per round (median, least, most; the first round apart, since it
// includes the hellos and the peers' list) and in all, the wall time beside it, and the peak
// resident memory (VmHWM) before the run and after it; then the CPU time and peak memory of the
// result and of the text and JSON forms written one after the other, as orvo-mesh writes one of
// them with the engine still there. Last, the result is checked: every pair of the plan measured
// once, with both results.
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/mesh_engine.hpp"
#include "mesh/mesh_json.hpp"
#include "mesh/mesh_text.hpp"
#include "mesh/schedule.hpp"
#include "mesh/verdict.hpp"
#include "sys/event_loop.hpp"
#include "sys/signal_intake.hpp"

namespace {

namespace mesh = orvo::mesh;

int fail(const std::string& message) {
  std::fprintf(stderr, "mesh_scale_bench: %s\n", message.c_str());
  return 1;
}

// The step is mesh_agents_sim, which answers as every node's agent would.
class SimLauncher final : public mesh::Launcher {
 public:
  orvo::Expected<std::vector<std::string>> nodes() override { return std::vector<std::string>{}; }
  orvo::Expected<std::vector<mesh::MeshNode>> addresses(
      std::span<const std::string> /*names*/) override {
    return std::vector<mesh::MeshNode>{};
  }
  std::vector<std::string> on_every_node(std::span<const std::string> nodes,
                                         std::span<const std::string> /*command*/) override {
    return {MESH_AGENTS_SIM, std::to_string(nodes.size())};
  }
  void clean_up() override {}
};

// CPU time of this process so far, user and system, in milliseconds.
double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A field of /proc/self/status in kB (VmHWM, VmRSS).
long status_kb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

std::size_t parse_count(const char* text) {
  std::size_t value = 0;
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  return error == std::errc{} && end == view.data() + view.size() ? value : 0;
}

// Every pair of the plan measured exactly once, with both sides' figures.
std::string check(const mesh::MeshResult& result, const std::vector<std::vector<mesh::Pair>>& plan,
                  std::size_t nodes) {
  std::size_t planned = 0;
  std::vector<bool> expected(nodes * nodes);
  for (const auto& round : plan) {
    for (const mesh::Pair& pair : round) {
      expected[pair.client * nodes + pair.server] = true;
      ++planned;
    }
  }
  if (result.pairs.size() != planned) {
    return std::to_string(result.pairs.size()) + " pairs, the plan has " + std::to_string(planned);
  }
  for (const mesh::MeshNode& node : result.nodes) {
    if (!node.error.empty()) return node.name + ": " + node.error;
  }
  for (const mesh::PairOutcome& pair : result.pairs) {
    const std::size_t at = pair.client * nodes + pair.server;
    if (pair.client >= nodes || pair.server >= nodes || !expected[at]) {
      return "pair " + std::to_string(pair.client) + " <- " + std::to_string(pair.server) +
             " not of the plan, or twice";
    }
    expected[at] = false;
    if (pair.failed()) return "pair failed: " + pair.error;
    if (pair.tries != 1) return "a pair tried " + std::to_string(pair.tries) + " times";
    if (!(pair.result.avg_bps > 0) || !(pair.server_result.avg_ms > 0)) return "a pair's figures";
  }
  return {};
}

struct Spread {
  double median = 0;
  double least = 0;
  double most = 0;
};

Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::ranges::sort(values);
  return {.median = values[values.size() / 2], .least = values.front(), .most = values.back()};
}

// As orvo-mesh prints it, the engine still there: the result moved out of it, then one form at a
// time, each one's CPU time and the peak memory after it.
mesh::MeshResult print_forms(mesh::MeshEngine& engine) {
  double cpu_at = cpu_ms();
  mesh::MeshResult result = engine.take_result();
  const double result_cpu_ms = cpu_ms() - cpu_at;
  const long hwm_result_kb = status_kb("VmHWM");
  cpu_at = cpu_ms();
  const mesh::Verdict verdict = mesh::judge_mesh(result, {});
  const double verdict_cpu_ms = cpu_ms() - cpu_at;
  cpu_at = cpu_ms();
  const std::size_t text_bytes = mesh::format_mesh_text(result, verdict).size();
  const double text_cpu_ms = cpu_ms() - cpu_at;
  const long hwm_text_kb = status_kb("VmHWM");
  cpu_at = cpu_ms();
  // In pieces, as orvo-mesh writes it: each handed on and let go.
  std::size_t json_bytes = 0;
  (void)mesh::write_mesh_json(result, verdict, [&](std::string_view piece) {
    json_bytes += piece.size();
    return true;
  });
  const double json_cpu_ms = cpu_ms() - cpu_at;
  const long hwm_json_kb = status_kb("VmHWM");
  std::printf(
      "forms, CPU: the result %.1f ms, the verdict %.1f ms, the text (%zu bytes) %.1f ms, the "
      "JSON (%zu bytes) %.1f ms\n",
      result_cpu_ms, verdict_cpu_ms, text_bytes, text_cpu_ms, json_bytes, json_cpu_ms);
  std::printf("peak RSS (VmHWM), kB: %ld with the result, %ld with the text, %ld with the JSON\n",
              hwm_result_kb, hwm_text_kb, hwm_json_kb);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t nodes = argc > 1 ? parse_count(argv[1]) : 0;
  const bool forms = argc < 4 || std::string_view(argv[3]) != "--no-forms";
  if (argc < 2 || argc > 4 || nodes < 2 || (argc == 4 && forms)) {
    return fail("usage: mesh_scale_bench NODES [ROUNDS [--no-forms]]");
  }
  const std::size_t rounds = argc > 2 ? parse_count(argv[2]) : nodes - 1;
  if (rounds == 0 || rounds > nodes - 1) return fail("ROUNDS must be 1 to NODES-1");

  auto signals = orvo::sys::SignalIntake::take();
  if (!signals) return fail("cannot take signals: " + signals.error().message());
  std::vector<std::size_t> chosen(rounds);
  for (std::size_t r = 0; r < rounds; ++r) chosen[r] = r + 1;
  mesh::MeshPlan plan{.agent_command = {"orvo-mesh", "__agent"},
                      .duration = 5,
                      .schedule = mesh::Schedule::kRounds,
                      .nodes = {},
                      .rounds = mesh::schedule_pairs(nodes, mesh::Schedule::kRounds, chosen)};
  // As the sim names its tasks' nodes; addresses of the benchmarking range.
  for (std::size_t node = 0; node < nodes; ++node) {
    plan.nodes.push_back(
        {.name = "node" + std::to_string(node + 1),
         .address = "198.18." + std::to_string(node / 250) + "." + std::to_string(node % 250 + 1)});
  }

  std::vector<double> round_cpu_ms;
  std::vector<double> round_wall_ms;
  const long hwm_before_kb = status_kb("VmHWM");
  const double cpu_start = cpu_ms();
  const auto wall_start = std::chrono::steady_clock::now();
  double cpu_last = cpu_start;
  auto wall_last = wall_start;
  plan.on_round_end = [&](const mesh::RoundProgress& /*progress*/) {
    const double cpu = cpu_ms();
    const auto wall = std::chrono::steady_clock::now();
    round_cpu_ms.push_back(cpu - cpu_last);
    round_wall_ms.push_back(std::chrono::duration<double, std::milli>(wall - wall_last).count());
    cpu_last = cpu;
    wall_last = wall;
  };

  SimLauncher launcher;
  orvo::sys::EventLoop loop;
  mesh::MeshEngine engine(loop, launcher, std::move(plan), *signals);
  engine.start();
  if (auto ran = loop.run(); !ran) return fail(ran.error().message());
  const double run_cpu_ms = cpu_ms() - cpu_start;
  const double run_wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const long hwm_run_kb = status_kb("VmHWM");

  if (round_cpu_ms.size() != rounds) {
    return fail("rounds reported: " + std::to_string(round_cpu_ms.size()));
  }

  const Spread cpu = spread({round_cpu_ms.begin() + 1, round_cpu_ms.end()});
  const Spread wall = spread({round_wall_ms.begin() + 1, round_wall_ms.end()});
  std::printf("%zu nodes, %zu rounds, %zu pairs\n", nodes, rounds, nodes * rounds);
  std::printf(
      "CPU per round: median %.2f ms, least %.2f, most %.2f (but the first); first %.2f ms\n",
      cpu.median, cpu.least, cpu.most, round_cpu_ms.front());
  std::printf("wall per round: median %.2f ms, least %.2f, most %.2f; first %.2f ms\n", wall.median,
              wall.least, wall.most, round_wall_ms.front());
  std::printf("run: CPU %.1f ms (%.2f ms a round), wall %.2f s\n", run_cpu_ms,
              run_cpu_ms / static_cast<double>(rounds), run_wall_s);
  std::printf("peak RSS (VmHWM), kB: %ld before the run, %ld after it\n", hwm_before_kb,
              hwm_run_kb);
  const mesh::MeshResult result = forms ? print_forms(engine) : engine.take_result();
  // Checked last, so that the check's own memory is in no figure.
  const std::string wrong =
      check(result, mesh::schedule_pairs(nodes, mesh::Schedule::kRounds, chosen), nodes);
  if (!wrong.empty()) return fail("not a full result: " + wrong);
  std::printf("checked: every pair of the plan measured once, with both results\n");
  return 0;
}
