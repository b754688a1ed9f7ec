// The cluster through tests/slurm/slurm_cluster.sh; its processes found through /proc.
#include "slurm/slurm_cluster.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <thread>

#include "support/harness_failure.hpp"
#include "support/proc.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

// Drives a Slurm test cluster by running tests/slurm/slurm_cluster.sh with its up, down, shape and
// shape-out commands, and runs Slurm's client commands with the environment that up leaves in
// STATE_DIR/env. up() marks the cluster running before the script starts, so the destructor calls
// down even when up fails partway. read_env() then parses that file into env_, the subnets and one
// namespace name per node, and every client command gets env_. Node processes are found by
// matching each /proc entry's network namespace inode against those under /run/netns, and the
// waiting helpers poll until a steady-clock deadline. kScriptTimeoutS bounds each run of the
// script's up and down.
constexpr int kScriptTimeoutS = 90;

// Resolved once, as a function-local static, so every call returns the same string.
const std::string& script() {
  static const std::string path = source_path("tests/slurm/slurm_cluster.sh");
  return path;
}

// Looks in each PATH directory for an executable named `program`; empty PATH entries are skipped
// rather than taken as the current folder, and an unset PATH finds nothing.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Splits on newlines and drops empty lines, so a trailing newline or blank output adds no entry:
// "12\n13\n" gives {"12", "13"}, "" gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The inode that names a network namespace: the file under /run/netns, or /proc/PID/ns/net's
// "net:[INODE]"; 0 when there is none.
ino_t netns_inode(const std::string& path) {
  struct stat about{};
  // A failed stat, for a process that has exited or a namespace that is gone, gives 0, which
  // callers treat as no namespace.
  return ::stat(path.c_str(), &about) == 0 ? about.st_ino : 0;
}

std::string comm_of(pid_t pid) {
  // The kernel's short command name, which is used to tell Slurm's daemons from the tasks they
  // run.
  std::string comm = slurp("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// Runs a client command (squeue, ...) against the cluster; its standard output or an error.
Expected<std::string> client_output(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env) {
  // Each client command is bounded at 30 s; a nonzero status becomes an error naming argv[0] and
  // carrying its standard error, so argv must not be empty.
  const Outcome done = run_process(argv, {.env = env}, 30);
  if (done.status != 0) {
    return fail(argv[0] + " failed (status " + std::to_string(done.status) + "): " + done.err);
  }
  return done.out;
}

}  // namespace

// Each line ends in a newline; no processes give an empty string.
std::string listing(const std::vector<NodeProcess>& processes) {
  std::string text;
  for (const NodeProcess& process : processes) {
    text += SlurmCluster::name(process.node) + " " + std::to_string(process.pid) + " " +
            process.command_line + "\n";
  }
  return text;
}

std::string slurm_cluster_unavailable() {
  // Where a cluster is required (CI), nothing is a reason to skip: up() then fails and says why.
  if (const char* required = std::getenv("ORVO_REQUIRE_SLURM");
      required != nullptr && std::string_view(required) == "1") {
    return "";
  }
  // Root is checked first, then the programs in this order, and only the first one missing is
  // named.
  if (::geteuid() != 0) return "a Slurm cluster needs root (namespaces, a bridge, daemons)";
  for (const std::string program :
       {"slurmctld", "slurmd", "munged", "mungekey", "salloc", "srun", "sbatch", "scancel",
        "scontrol", "squeue", "sinfo", "ip", "tc", "nsenter", "unshare", "stat"}) {
    if (!on_path(program)) {
      return "no " + program + " on PATH: scripts/bootstrap.sh slurm installs what is missing";
    }
  }
  return "";
}

int slurm_duration_s(std::string_view text) {
  // [days-][[hours:]minutes:]seconds, each part a number.
  int days = 0;
  // A days prefix is optional; "x-1:00" or "-1:00" fails here, since the days part must be all
  // digits and not empty.
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + dash, days);
    if (error != std::errc() || end != text.data() + dash) return -1;
    text.remove_prefix(dash + 1);
  }
  int total = 0;
  int parts = 0;
  while (true) {
    // With no ':' left, the part runs to the end of the text and is the last.
    const std::size_t colon = std::min(text.find(':'), text.size());
    int part = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + colon, part);
    // An empty part (as in "1::2" or a trailing ':'), a non-number such as "UNLIMITED", or a
    // fourth part gives -1.
    if (colon == 0 || error != std::errc() || end != text.data() + colon || ++parts > 3) return -1;
    // Each part shifts the earlier ones by 60: "0:58" is 58, "1:00:00" is 3600, and "2-03:04:05"
    // is (3 * 60 + 4) * 60 + 5 = 11045 plus 2 * 86400, so 183845.
    total = total * 60 + part;
    if (colon == text.size()) break;
    text.remove_prefix(colon + 1);
  }
  return days * 86400 + total;
}

Expected<std::unique_ptr<SlurmCluster>> SlurmCluster::up(int nodes, const ClusterOptions& options) {
  // Rejected before the state folder is created.
  if (nodes < 1 || nodes > kMaxNodes) {
    return fail("a cluster has 1 to " + std::to_string(kMaxNodes) + " nodes, not " +
                std::to_string(nodes));
  }
  // The constructor is private, so make_unique cannot reach it; it creates the TempDir whose path
  // becomes state_dir_.
  std::unique_ptr<SlurmCluster> cluster(new SlurmCluster(nodes));
  // From here on the destructor runs down, whatever up leaves behind.
  cluster->running_ = true;
  std::vector<std::string> argv = {"bash",
                                   script(),
                                   "up",
                                   cluster->state_dir_,
                                   std::to_string(nodes),
                                   "--kill-wait",
                                   std::to_string(options.kill_wait_s)};
  // A max_steps of 0 leaves out the flag, keeping Slurm's own bound.
  if (options.max_steps > 0) {
    argv.insert(argv.end(), {"--max-steps", std::to_string(options.max_steps)});
  }
  if (options.fabric) argv.emplace_back("--fabric");
  // On a nonzero status the error wraps the script's standard error, which holds the failure and
  // the daemons' log tails.
  const Outcome started = run_process(argv, {}, kScriptTimeoutS);
  if (started.status != 0) {
    return std::unexpected(Error::wrap("the Slurm cluster did not come up", Error(started.err)));
  }
  // A failed read still leaves running_ set, so the returned error drops the cluster and its
  // destructor runs down.
  if (auto read = cluster->read_env(); !read) return std::unexpected(read.error());
  return cluster;
}

SlurmCluster::~SlurmCluster() {
  // Skipped only when up() returned before setting running_, that is, for a rejected node count.
  if (!running_) return;
  const Outcome stopped = run_process({"bash", script(), "down", state_dir_}, {}, kScriptTimeoutS);
  // Reported through harness_failure, since a destructor has no result; dir_ is destroyed only
  // after this body, so down runs while the folder still exists.
  if (stopped.status != 0) harness_failure("slurm_cluster.sh down failed: " + stopped.err);
}

Expected<void> SlurmCluster::read_env() {
  const std::string text = slurp(state_dir_ + "/env");
  for (const std::string& line : lines_of(text)) {
    constexpr std::string_view kExport = "export ";
    // Only "export KEY=value" lines count; values are kept as written, quotes included.
    if (!line.starts_with(kExport)) continue;
    const std::string entry = line.substr(kExport.size());
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = entry.substr(0, equals);
    const std::string value = entry.substr(equals + 1);
    // The whole "KEY=value" entry is kept, ready for a child's environment.
    if (key.starts_with("SLURM_")) env_.push_back(entry);
    if (key == "ORVO_SLURM_SUBNET") subnet_ = value;
    if (key == "ORVO_SLURM_FABRIC_SUBNET") fabric_subnet_ = value;
    // Taken in file order, so node i + 1's namespace is the i-th such line; node_processes()
    // relies on that.
    if (key.starts_with("ORVO_SLURM_NETNS_node")) netns_.push_back(value);
  }
  // Needs at least one SLURM_ entry, a subnet and exactly one namespace per node; the fabric
  // subnet may be absent.
  if (env_.empty() || subnet_.empty() || static_cast<int>(netns_.size()) != nodes_) {
    return fail("slurm_cluster.sh up wrote no usable " + state_dir_ + "/env: " + text);
  }
  return {};
}

std::string SlurmCluster::name(int node) { return "node" + std::to_string(node); }

std::string SlurmCluster::address(int node) const {
  return subnet_ + "." + std::to_string(10 + node);
}

std::string SlurmCluster::fabric_address(int node) const {
  // Empty when the env file named no fabric subnet, that is, without ClusterOptions::fabric.
  return fabric_subnet_.empty() ? "" : fabric_subnet_ + "." + std::to_string(10 + node);
}

std::string SlurmCluster::controller_address() const { return subnet_ + ".1"; }

Expected<void> SlurmCluster::shape(int from, int to, std::string_view rate, Network network) const {
  std::vector<std::string> argv = {
      "bash",           script(), "shape", state_dir_, std::to_string(from), std::to_string(to),
      std::string(rate)};
  // The same pair is shaped on the second network only when asked; the first network is the
  // default.
  if (network == Network::kFabric) argv.emplace_back("--fabric");
  const Outcome shaped = run_process(argv);
  if (shaped.status != 0) {
    return std::unexpected(Error::wrap(
        "cannot shape the link from " + name(from) + " to " + name(to), Error(shaped.err)));
  }
  return {};
}

Expected<void> SlurmCluster::shape_sending(int node, std::string_view rate, Network network) const {
  std::vector<std::string> argv = {
      "bash", script(), "shape-out", state_dir_, std::to_string(node), std::string(rate)};
  if (network == Network::kFabric) argv.emplace_back("--fabric");
  const Outcome shaped = run_process(argv);
  if (shaped.status != 0) {
    return std::unexpected(
        Error::wrap("cannot shape what " + name(node) + " sends", Error(shaped.err)));
  }
  return {};
}

std::vector<std::string> SlurmCluster::salloc_argv(int nodes,
                                                   const std::vector<std::string>& command) {
  // --time is in minutes, so an allocation ends after ten at most whatever the command does.
  std::vector<std::string> argv = {"salloc", "--quiet", "--nodes=" + std::to_string(nodes),
                                   "--time=10"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

Outcome SlurmCluster::run_in_allocation(int nodes, const std::vector<std::string>& command,
                                        int timeout_s) const {
  Session salloc(salloc_argv(nodes, command), {.env = env_});
  // A pid of 0 or less means salloc never started, so there is nothing to read or signal;
  // read_to_end returning false means the deadline passed.
  if (salloc.pid() > 0 && !salloc.read_to_end(timeout_s)) {
    harness_failure("salloc still running after " + std::to_string(timeout_s) + " s; sent SIGTERM");
    salloc.signal(SIGTERM);
  }
  // Waits up to 30 s more for salloc to exit, after SIGTERM too; its status becomes the result.
  const int status = salloc.wait(30);
  return {.out = salloc.out(), .err = salloc.err(), .status = status};
}

std::unique_ptr<Session> SlurmCluster::start_in_allocation(
    int nodes, const std::vector<std::string>& command) const {
  // The caller owns the Session and must read and wait on it.
  return std::make_unique<Session>(salloc_argv(nodes, command), ProcessOptions{.env = env_});
}

pid_t SlurmCluster::allocated_command(pid_t salloc_pid, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // Polls every 20 ms and returns the first child children_of lists; it gives up at the deadline
    // or as soon as salloc is no longer running.
    const std::vector<pid_t> children = children_of(salloc_pid);
    if (!children.empty()) return children.front();
    if (Clock::now() >= deadline || !is_running(salloc_pid)) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Expected<std::vector<std::string>> SlurmCluster::jobs() const {
  // %i with --noheader prints only job ids, one per line.
  Expected<std::string> listed = client_output({"squeue", "--noheader", "--format=%i"}, env_);
  if (!listed) return std::unexpected(listed.error());
  return lines_of(*listed);
}

Expected<std::vector<std::string>> SlurmCluster::steps() const {
  Expected<std::string> listed =
      client_output({"squeue", "--noheader", "--steps", "--format=%i"}, env_);
  if (!listed) return std::unexpected(listed.error());
  return lines_of(*listed);
}

Expected<std::string> SlurmCluster::submit(const BatchJob& job) const {
  // scripts_ is mutable so that this const method still gives each script its own name:
  // batch-1.sh, batch-2.sh, ...
  const std::string path = state_dir_ + "/batch-" + std::to_string(++scripts_) + ".sh";
  write_file(path, job.script);
  std::vector<std::string> argv = {"sbatch",
                                   "--parsable",
                                   "--nodes=" + std::to_string(job.nodes),
                                   "--time=" + std::to_string(job.time_limit_min),
                                   "--output=" + job.output_path,
                                   "--chdir=" + state_dir_};
  // Extra flags go before the script's path, since sbatch hands whatever follows the script to the
  // script itself.
  argv.insert(argv.end(), job.flags.begin(), job.flags.end());
  argv.push_back(path);
  Expected<std::string> submitted = client_output(argv, env_);
  if (!submitted) return std::unexpected(submitted.error());
  // "12", or "12;cluster" on a federation.
  std::string id = submitted->substr(0, submitted->find_first_of(";\n"));
  if (id.empty() || !std::all_of(id.begin(), id.end(), ::isdigit)) {
    return fail("sbatch printed no job id: " + *submitted);
  }
  return id;
}

Expected<std::map<std::string, std::string>> SlurmCluster::job_fields(
    const std::string& job) const {
  Expected<std::string> shown = client_output({"scontrol", "show", "job", "-o", job}, env_);
  if (!shown) return std::unexpected(shown.error());
  // One line of KEY=value fields; a value may hold spaces only in fields after the ones tests
  // read (Command=, WorkDir=, ...), so a word without "=" belongs to the field before it.
  std::map<std::string, std::string> fields;
  std::istringstream words(*shown);
  std::string last;
  // Words split on whitespace: "JobName=a b UserId=0" gives JobName "a b" and UserId "0"; a word
  // beginning with '=' also joins the field before it.
  for (std::string word; words >> word;) {
    const std::size_t equals = word.find('=');
    if (equals == std::string::npos || equals == 0) {
      if (!last.empty()) fields[last] += " " + word;
      continue;
    }
    last = word.substr(0, equals);
    fields[last] = word.substr(equals + 1);
  }
  // This check lets job_state() use at() on JobState without throwing.
  if (!fields.contains("JobState")) return fail("scontrol shows no JobState: " + *shown);
  return fields;
}

Expected<std::string> SlurmCluster::job_state(const std::string& job) const {
  Expected<std::map<std::string, std::string>> fields = job_fields(job);
  if (!fields) return std::unexpected(fields.error());
  return fields->at("JobState");
}

bool SlurmCluster::wait_job_state(const std::string& job, std::string_view state,
                                  int timeout_ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // An error from scontrol counts as not yet; the state is checked before the deadline, so a
    // timeout of 0 still checks once.
    if (const Expected<std::string> now = job_state(job); now && *now == state) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

Expected<void> SlurmCluster::cancel(const std::string& job) const {
  Expected<std::string> cancelled = client_output({"scancel", job}, env_);
  if (!cancelled) return std::unexpected(cancelled.error());
  return {};
}

Expected<int> SlurmCluster::time_left_s(const std::string& job) const {
  Expected<std::string> listed =
      client_output({"squeue", "--noheader", "--jobs=" + job, "--format=%L"}, env_);
  if (!listed) return std::unexpected(listed.error());
  const std::vector<std::string> lines = lines_of(*listed);
  // Exactly one line must come back; "UNLIMITED" or "NOT_SET" parse to -1 and become an error.
  const int left = lines.size() == 1 ? slurm_duration_s(lines[0]) : -1;
  if (left < 0) return fail("squeue shows no time left for job " + job + ": " + *listed);
  return left;
}

Expected<void> SlurmCluster::expire(const std::string& job) const {
  Expected<std::string> updated =
      client_output({"scontrol", "update", "JobId=" + job, "EndTime=now"}, env_);
  if (!updated) return std::unexpected(updated.error());
  return {};
}

std::vector<NodeProcess> SlurmCluster::node_processes() const {
  std::vector<std::pair<ino_t, int>> namespaces;
  // Pairs each namespace inode with its node number, i + 1; a namespace whose /run/netns file is
  // gone is left out.
  for (std::size_t i = 0; i < netns_.size(); ++i) {
    const ino_t inode = netns_inode("/run/netns/" + netns_[i]);
    if (inode != 0) namespaces.emplace_back(inode, static_cast<int>(i) + 1);
  }
  std::vector<NodeProcess> found;
  std::error_code error;
  // The error_code forms stop the scan on a failure instead of throwing, returning what was found
  // so far.
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string entry = it->path().filename().string();
    // Only all-digit entries in /proc are processes.
    if (entry.empty() || !std::all_of(entry.begin(), entry.end(), ::isdigit)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(entry));
    const ino_t inode = netns_inode(it->path().string() + "/ns/net");
    const auto node = std::find_if(namespaces.begin(), namespaces.end(),
                                   [&](const auto& known) { return known.first == inode; });
    // Skips processes in the root or any other namespace, and those that exited during the scan
    // (inode 0 or not running).
    if (inode == 0 || node == namespaces.end() || !is_running(pid)) continue;
    const std::string comm = comm_of(pid);
    // The daemons themselves are left out; every other process in a node's namespace counts,
    // whatever started it.
    if (comm == "slurmd" || comm.starts_with("slurmstepd")) continue;
    found.push_back({.node = node->second, .pid = pid, .command_line = command_line(pid)});
  }
  // Sorted by pid so that listings compare and read the same from one call to the next.
  std::sort(found.begin(), found.end(),
            [](const NodeProcess& a, const NodeProcess& b) { return a.pid < b.pid; });
  return found;
}

bool SlurmCluster::wait_idle(int timeout_ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    const Expected<std::vector<std::string>> running = jobs();
    const Expected<std::vector<std::string>> stepping = steps();
    // Jobs, steps and node processes must all be empty in the same pass; a failing squeue counts
    // as not idle.
    if (running && running->empty() && stepping && stepping->empty() && node_processes().empty()) {
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace orvo::testing
