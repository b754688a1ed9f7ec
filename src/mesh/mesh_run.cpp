// A mesh run from its options to its printed matrix.
#include "mesh/mesh_run.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <numeric>
#include <random>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "iperf/client_run.hpp"
#include "iperf/iperf3_command.hpp"
#include "mesh/agent_protocol.hpp"
#include "mesh/baseline.hpp"
#include "mesh/heatmap_svg.hpp"
#include "mesh/hostlist.hpp"
#include "mesh/mesh_engine.hpp"
#include "mesh/mesh_json.hpp"
#include "mesh/mesh_text.hpp"
#include "mesh/progress.hpp"
#include "mesh/schedule.hpp"
#include "mesh/slurm_launcher.hpp"
#include "mesh/verdict.hpp"
#include "mesh/verdict_settings.hpp"
#include "sys/event_loop.hpp"
#include "sys/fd.hpp"
#include "sys/path_write.hpp"
#include "sys/served_write.hpp"
#include "sys/syscall.hpp"
#include "text/quote.hpp"

namespace orvo::mesh {
namespace {

// Beyond the client's own limit: the agent's own margin (20 s, after which it stops the client
// and says so) and the word's way back.
constexpr std::uint64_t kStepMarginSeconds = 30;

// How long the progress still held at the end may keep the matrix waiting.
constexpr std::chrono::milliseconds kProgressLimit{1000};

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

std::optional<MeshOutcome> refuse_retries(std::uint64_t retries) {
  if (retries <= kMaxRetries) return std::nullopt;
  return failed("--retries must be from 0 to " + std::to_string(kMaxRetries));
}

// An interface's name as Linux takes one: the agents look it up on every node.
std::optional<MeshOutcome> refuse_interface(const std::string& name) {
  constexpr std::size_t kMaxInterfaceName = 15;  // IFNAMSIZ less its terminating byte
  const bool usable =
      name.size() <= kMaxInterfaceName && name != "." && name != ".." &&
      std::ranges::none_of(name, [](char c) {
        return c == '/' || c == ':' || static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
      });
  if (usable) return std::nullopt;
  return failed(
      "--interface must name a network interface (at most 15 characters, none of them "
      "'/', ':' or a space): " +
      text::quote(name));
}

Expected<VerdictSettings> verdict_settings_of(const MeshOptions& options) {
  return read_verdict_settings(options.min_bandwidth, options.relative, options.max_drop);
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

// Which of the N-1 rounds a run measures: all of them, or `options.rounds` of them chosen by the
// seed given or, without one, a seed drawn here (32 bits, short enough to type again).
struct RoundChoice {
  std::vector<std::size_t> rounds;
  std::optional<std::uint64_t> seed;  // none: every round
};

Expected<RoundChoice> choose_rounds(const MeshOptions& options, std::size_t nodes) {
  const std::size_t all = nodes - 1;
  if (options.rounds > all) {
    return fail("--rounds " + std::to_string(options.rounds) + " is more than the " +
                std::to_string(all) + (all == 1 ? " round" : " rounds") + " of " +
                std::to_string(nodes) + " nodes");
  }
  if (options.rounds == 0 || options.rounds == all) {
    RoundChoice every{.rounds = std::vector<std::size_t>(all), .seed = std::nullopt};
    std::iota(every.rounds.begin(), every.rounds.end(), std::size_t{1});
    return every;
  }
  const std::uint64_t seed = options.seed_given ? options.seed : std::random_device{}();
  return RoundChoice{.rounds = sample_rounds(nodes, options.rounds, seed), .seed = seed};
}

// "2026-12-17T15:04:05Z".
std::string utc_timestamp(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text.data(), length);
}

// A span of time as the refusal names it: "45s", "2m10s", "1h02m05s", "3d04h00m00s".
std::string span_text(std::chrono::seconds span) {
  const std::int64_t total = span.count();
  const std::int64_t days = total / 86400;
  const std::int64_t hours = total / 3600 % 24;
  const std::int64_t minutes = total / 60 % 60;
  const std::int64_t seconds = total % 60;
  const auto two = [](std::int64_t value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
  };
  if (days > 0)
    return std::to_string(days) + "d" + two(hours) + "h" + two(minutes) + "m" + two(seconds) + "s";
  if (hours > 0) return std::to_string(hours) + "h" + two(minutes) + "m" + two(seconds) + "s";
  if (minutes > 0) return std::to_string(minutes) + "m" + two(seconds) + "s";
  return std::to_string(seconds) + "s";
}

// A run that cannot end before its allocation does is refused before any step: it needs a second
// beyond each round's tests (the steps' start and end) and, first, the servers' start, bounded by
// the port limit.
std::optional<MeshOutcome> refuse_what_cannot_fit(Launcher& launcher, const MeshPlan& plan) {
  Expected<std::optional<std::chrono::seconds>> left = launcher.time_left();
  if (!left)
    return failed(Error::wrap("failed to read the time the allocation has left", left.error()));
  if (!*left) return std::nullopt;
  const std::chrono::seconds round(plan.duration + 1);
  const auto rounds = static_cast<std::int64_t>(plan.rounds.size());
  const std::chrono::seconds need = plan.port_limit + rounds * round;
  if (need <= **left) return std::nullopt;
  std::string message =
      "the run needs about " + span_text(need) + " (" + std::to_string(rounds) +
      (rounds == 1 ? " round" : " rounds") + " of " + std::to_string(plan.duration) +
      " s tests and the servers' start) and the allocation has " + span_text(**left) + " left";
  // With --serial each of the plan's rounds is one pair, and --rounds counts the schedule's rounds
  // of N pairs each.
  const std::int64_t per_round =
      plan.schedule == Schedule::kSerial ? static_cast<std::int64_t>(plan.nodes.size()) : 1;
  const std::int64_t fit =
      **left > plan.port_limit ? (**left - plan.port_limit) / round / per_round : 0;
  message +=
      fit > 0 ? "; --rounds " + std::to_string(fit) + " would fit" : ", too little for one round";
  return failed(std::move(message));
}

// Runs the plan's steps on a loop that also takes the signals served on `signal_fd` (-1: none).
Expected<void> measure(sys::EventLoop& loop, MeshEngine& run, sys::SignalIntake& signals,
                       int signal_fd) {
  if (signal_fd >= 0) {
    loop.watch(signal_fd, POLLIN, [&](short) {
      // Two may be pending: the other is taken in the next round, and kills what still runs.
      (void)signals.take_pending();
      run.interrupt();
    });
  }
  run.start();
  return loop.run();
}

// What the verdict marks in the heatmap: the slow pairs (in a colour of their own below a floor
// the user set) and the suspects under the picture.
HeatmapMarks heatmap_marks(const MeshResult& result, const Verdict& verdict) {
  HeatmapMarks marks{.slow_pair = verdict.slow_by_pair, .notes = suspect_lines(result, verdict)};
  if (verdict.rule == ThresholdRule::kMinBandwidth) marks.min_bandwidth_bps = verdict.threshold_bps;
  return marks;
}

// Writes the forms options ask for; the outcome when one could not be written whole: its error,
// or a signal that ended the wait (status 1, nothing more said).
std::optional<MeshOutcome> print_forms(const MeshOptions& options, const MeshResult& result,
                                       const Verdict& verdict, int signal_fd) {
  // Written as the reader takes it, with the signals served: one that comes while standard
  // output or the heatmap's file takes nothing ends the run as a second one during the stop does.
  std::optional<MeshOutcome> unprinted;
  const auto print = [&](std::string_view text) {
    const Expected<sys::ServedWrite> printed =
        sys::write_serving_signals(STDOUT_FILENO, text, "failed to write the matrix", signal_fd);
    if (!printed) {
      unprinted = failed(printed.error());
    } else if (printed->interrupted()) {
      unprinted = MeshOutcome{.status = 1, .error = std::nullopt};
    }
    return !unprinted;
  };
  if (options.json_output) {
    // In pieces as it is made: a large matrix's document is never held whole.
    const Expected<bool> json = write_mesh_json(result, verdict, print);
    if (!json) return failed(Error::wrap("failed to encode the matrix as JSON", json.error()));
  } else {
    print(format_mesh_text(result, verdict));
  }
  if (unprinted) return unprinted;
  if (!options.svg_path.empty()) {
    const Expected<sys::ServedWrite> written = sys::write_path_serving_signals(
        options.svg_path, format_heatmap_svg(result, heatmap_marks(result, verdict)),
        "failed to write the heatmap to " + options.svg_path, signal_fd);
    if (!written) return failed(written.error());
    if (written->interrupted()) return MeshOutcome{.status = 1, .error = std::nullopt};
  }
  return std::nullopt;
}

}  // namespace

Expected<std::string> this_program() {
  std::error_code failure;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failure);
  if (failure) return fail("/proc/self/exe: " + failure.message());
  return self.string();
}

Expected<std::string> benchmark_beside_this_program() {
  Expected<std::string> self = this_program();
  if (!self)
    return std::unexpected(Error::wrap("orvo-benchmark is not beside orvo-mesh", self.error()));
  std::filesystem::path benchmark = std::filesystem::path(*self).parent_path() / "orvo-benchmark";
  if (::access(benchmark.c_str(), X_OK) != 0) {
    return std::unexpected(Error::wrap("orvo-benchmark is not beside orvo-mesh",
                                       sys::syscall_error(benchmark.string(), errno)));
  }
  return benchmark.string();
}

MeshOutcome run_mesh(const MeshOptions& options, sys::SignalIntake& signals) {
  if (std::optional<MeshOutcome> refused = refuse_duration(options.duration)) return *refused;
  if (std::optional<MeshOutcome> refused = refuse_retries(options.retries)) return *refused;
  if (Expected<VerdictSettings> settings = verdict_settings_of(options); !settings) {
    return failed(std::move(settings.error()));
  }
  Expected<std::unique_ptr<SlurmLauncher>> launcher = SlurmLauncher::from_environment(signals);
  if (!launcher) return failed(std::move(launcher.error()));
  // The agents run orvo-benchmark beside themselves on the nodes, where this program's path is
  // the same: missing here, it is missing there.
  Expected<std::string> benchmark = benchmark_beside_this_program();
  if (!benchmark) return failed(std::move(benchmark.error()));
  Expected<std::string> self = this_program();
  if (!self) return failed(std::move(self.error()));
  return run_mesh_with(**launcher, options, {*self, std::string(agent::kAgentCommandName)},
                       signals);
}

MeshOutcome run_mesh_with(Launcher& launcher, const MeshOptions& options,
                          const std::vector<std::string>& agent_command,
                          sys::SignalIntake& signals) {
  if (std::optional<MeshOutcome> refused = refuse_duration(options.duration)) return *refused;
  if (std::optional<MeshOutcome> refused = refuse_retries(options.retries)) return *refused;
  if (std::optional<MeshOutcome> refused = refuse_interface(options.interface)) return *refused;
  Expected<VerdictSettings> settings = verdict_settings_of(options);
  if (!settings) return failed(std::move(settings.error()));
  if (std::optional<MeshOutcome> refused = refuse_svg_path(options.svg_path)) return *refused;
  // Read whole before the run, so that a file that cannot serve is found before anything is
  // measured, and the file may be replaced by this run's output.
  std::optional<Baseline> baseline;
  if (!options.baseline_path.empty()) {
    Expected<Baseline> read = read_baseline(options.baseline_path);
    if (!read) return failed(std::move(read.error()));
    baseline = std::move(*read);
  }
  Expected<std::vector<std::string>> names = chosen_nodes(launcher, options.nodelist);
  if (!names) return failed(std::move(names.error()));
  if (names->size() < 2) {
    return failed("a mesh needs at least 2 nodes, and " +
                  std::string(options.nodelist.empty() ? "the allocation" : "--nodelist") +
                  " has " + std::to_string(names->size()));
  }
  Expected<RoundChoice> choice = choose_rounds(options, names->size());
  if (!choice) return failed(std::move(choice.error()));
  Expected<std::vector<MeshNode>> nodes = launcher.addresses(*names);
  // A signal that ended the launcher's question to the cluster ends the run, nothing more said.
  if (signals.taken() != 0) return {.status = 1, .error = std::nullopt};
  if (!nodes) return failed(std::move(nodes.error()));
  const Expected<int> signal_fd = signals.fd();
  if (!signal_fd) return failed(signal_fd.error());

  const Schedule schedule = options.serial ? Schedule::kSerial : Schedule::kRounds;
  const std::uint64_t client_limit =
      *iperf::client_time_limit(options.duration) + kStepMarginSeconds;
  std::vector<std::string> agents = agent_command;
  if (!options.interface.empty()) agents.insert(agents.end(), {"--interface", options.interface});
  MeshPlan plan{.agent_command = std::move(agents),
                .interface = options.interface,
                .duration = options.duration,
                .schedule = schedule,
                .nodes = *nodes,
                .rounds = schedule_pairs(nodes->size(), schedule, choice->rounds),
                .retries = options.retries,
                .client_limit = std::chrono::seconds(client_limit)};
  if (std::optional<MeshOutcome> refused = refuse_what_cannot_fit(launcher, plan)) return *refused;
  const std::string started_at = utc_timestamp(std::chrono::system_clock::now());
  sys::EventLoop loop;
  std::optional<ProgressOutput> progress;
  if (!options.quiet) {
    progress.emplace(loop, STDERR_FILENO, ::isatty(STDERR_FILENO) == 1);
    plan.on_round_end = [&progress](const RoundProgress& round) { progress->show(round); };
  }
  MeshEngine run(loop, launcher, std::move(plan), signals);
  Expected<void> measured = measure(loop, run, signals, *signal_fd);
  // The last line, and on a terminal its end, before anything else is written.
  if (progress) progress->finish(*signal_fd, kProgressLimit);
  if (!measured) {
    if (run.killed_any()) launcher.clean_up();
    return failed(std::move(measured.error()));
  }
  MeshResult result = run.take_result();
  if (choice->seed) result.sampled_rounds = std::move(choice->rounds);
  result.seed = choice->seed;
  result.version = ORVO_VERSION;
  result.job_id = launcher.job_id();
  result.started_at = started_at;
  // The forms come before the clean-up, which asks Slurm and may wait for it: what an interrupted
  // run measured is printed within 2 s of its signal.
  const Verdict verdict = judge_mesh(result, *settings, baseline ? &*baseline : nullptr);
  const std::optional<MeshOutcome> unprinted = print_forms(options, result, verdict, *signal_fd);
  if (run.killed_any()) launcher.clean_up();
  if (unprinted) return *unprinted;
  const bool any_failed =
      std::ranges::any_of(result.pairs, [](const PairOutcome& pair) { return pair.failed(); });
  return {.status = run.interrupted() || any_failed ? kStatusFailed : verdict.status,
          .error = std::nullopt};
}

}  // namespace orvo::mesh
