// The root command of orvo-mesh and its execute().
#include "apps/mesh/root.hpp"

#include <string>
#include <utility>

#include "apps/mesh/agent_command.hpp"
#include "cli/standard_commands.hpp"
#include "entry/run_program.hpp"
#include "mesh/agent_protocol.hpp"

namespace orvo::apps::mesh {
namespace {

constexpr char kShortText[] = "Network benchmark of every pair of nodes in a Slurm allocation";

// With 8 nodes there are 8 × 7 = 56 ordered pairs, measured in 7 rounds of 8 pairs, each node
// sending once and receiving once a round.
constexpr char kLongText[] =
    "orvo-mesh measures the network between every ordered pair of the nodes\n"
    "of a Slurm allocation with orvo-benchmark, and prints the bandwidth and\n"
    "round-trip matrices. It runs one job step with an agent on every node,\n"
    "then N-1 rounds in which every node's client measures another node's\n"
    "server, started afresh for that round, so that each node sends once and\n"
    "receives once a round. A failed pair is tried again after the rounds\n"
    "(--retries). With --rounds K it measures K of those rounds, chosen at\n"
    "random and named in the output with the seed that repeats the choice\n"
    "(--seed). Each round ends with a line of progress on standard error\n"
    "(--quiet: none).\n"
    "\n"
    "The output leads with a verdict: the pairs below --min-bandwidth, or\n"
    "else below --relative times the median, and the nodes or links that\n"
    "explain them; with --baseline also those that fell more than --max-drop\n"
    "percent since an earlier -j document. The status is 0 when every pair\n"
    "was measured and none is slow, 2 when some are slow, 1 on any failure.\n"
    "\n"
    "Run it inside an allocation, as 'salloc -N 8 orvo-mesh' or\n"
    "'sbatch -N 8 --wrap \"orvo-mesh -j > mesh.json\"'. Every node needs\n"
    "orvo-mesh at the same path, the orvo-benchmark that sits beside it in the\n"
    "same folder, and iperf3 on PATH.";

// Every flag writes straight into a MeshOptions field. max-drop, min-bandwidth and relative stay
// strings here; the run checks the options itself.
void define_flags(cli::Command& root, orvo::mesh::MeshOptions& options) {
  cli::FlagSet& flags = root.flags();
  flags.add_string("baseline", cli::kNoShorthand, "",
                   "Compare with an earlier orvo-mesh -j document in this file",
                   options.baseline_path);
  // The default of 5 seconds is the same as orvo-benchmark's client default.
  flags.add_uint("duration", 'd', 5, "Duration of each test in seconds", options.duration);
  flags.add_bool("json", 'j', false, "Output results in JSON format", options.json_output);
  flags.add_string("interface", cli::kNoShorthand, "",
                   "Measure over this network interface (default: each node's NodeAddr)",
                   options.interface);
  flags.add_string("max-drop", cli::kNoShorthand, "20",
                   "With --baseline, a fall beyond this percent is slow", options.max_drop);
  flags.add_string("min-bandwidth", cli::kNoShorthand, "",
                   "A pair below this many bit/s (9.5G, 800M) is slow", options.min_bandwidth);
  // An empty nodelist means the whole allocation, per the help text.
  flags.add_string("nodelist", 'w', "",
                   "Nodes to measure, a Slurm hostlist (default: the whole allocation)",
                   options.nodelist);
  flags.add_bool("quiet", 'q', false, "Print no progress on standard error", options.quiet);
  flags.add_string("relative", cli::kNoShorthand, "0.5",
                   "A pair below this fraction of the median is slow", options.relative);
  flags.add_uint("retries", cli::kNoShorthand, 1,
                 "Measure a failed pair again up to this many times", options.retries);
  // 0 means all N-1 rounds.
  flags.add_uint("rounds", cli::kNoShorthand, 0,
                 "Measure this many of the N-1 rounds, chosen at random (default: all)",
                 options.rounds);
  // A seed of 0 is ambiguous on its own; the root's action records separately whether --seed was
  // given, so --seed 0 differs from no --seed.
  flags.add_uint("seed", cli::kNoShorthand, 0,
                 "Seed of the choice of --rounds (default: drawn, and printed)", options.seed);
  flags.add_bool("serial", cli::kNoShorthand, false,
                 "Measure one pair at a time instead of in rounds", options.serial);
  flags.add_string("svg", cli::kNoShorthand, "",
                   "Write a heatmap of the bandwidth matrix to this SVG file", options.svg_path);
}

}  // namespace

// The root's action captures this, so the tree must stay at its address; it fills seed_given, runs
// the action, and keeps how it ended in action_end_.
CommandTree::CommandTree(MeshAction action)
    : root_{.use = "orvo-mesh",
            .short_text = kShortText,
            .long_text = kLongText,
            .action =
                [this, action = std::move(action)](cli::Command& command,
                                                   std::span<const std::string> /*positional*/) {
                  // The find cannot miss, because define_flags added "seed" in the constructor;
                  // changed() tells an explicit --seed from the default.
                  options_.seed_given = command.flags().find("seed")->changed();
                  // The replaceable MeshAction runs here.
                  action_end_ = action(command, options_);
                }},
      agent_{.use = std::string(orvo::mesh::agent::kAgentCommandName),
             .short_text = "Run the agent of a node, as the run starts it",
             .action =
                 [this](cli::Command& command, std::span<const std::string> /*positional*/) {
                   // The agent always runs run_agent_command, over its own interface value; only
                   // the root's action can be put in another's place.
                   action_end_ = run_agent_command(command, agent_interface_);
                 },
             .hidden = true,
             .positional = cli::refuse_positional} {
  // The root's --interface fills options.interface; the agent's flag of the same name is a
  // separate one bound to agent_interface_.
  define_flags(root_, options_);
  agent_.flags().add_string("interface", cli::kNoShorthand, "",
                            "Network interface whose address the clients reach this node at",
                            agent_interface_);
  // The agent is attached as a subcommand of the root, so "orvo-mesh __agent" reaches it, though
  // it is hidden from help.
  root_.add(agent_);
}

Expected<void> CommandTree::run(std::span<const std::string> words) {
  // The standard commands are built afresh for each run from the root's name, as orvo-benchmark
  // does.
  cli::StandardCommands standard(root_.name());
  return root_.execute(words, standard.added());
}

void execute(int argc, char** argv) {
  // A fresh tree for each run; action_end() is read after run() returns, so run_program gets both
  // the parse result and the action's end.
  entry::run_program(argc, argv, [](std::span<const std::string> words) {
    CommandTree tree;
    Expected<void> run = tree.run(words);
    return entry::TreeRun{.run = std::move(run), .end = tree.action_end()};
  });
}

}  // namespace orvo::apps::mesh
