// Slurm as the mesh's launcher.
#include "mesh/slurm_launcher.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>

#include "mesh/command_output.hpp"
#include "mesh/hostlist.hpp"
#include "sys/look_path.hpp"

namespace orvo::mesh {
namespace {

// scontrol and squeue answer from the controller; a controller that does not answer within this
// is not going to run the mesh either.
constexpr std::chrono::seconds kQueryLimit{30};

// An empty value counts as unset, just like a missing one.
const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The value of `key=` in one line of scontrol's one-line records ("NodeName=n1 Arch=x86_64 ...").
std::string_view field(std::string_view line, std::string_view key) {
  // Words are split on single spaces. A word matches only as the key followed at once by '='.
  // "NodeName=" yields an empty value, and "NodeNameX=a" does not match. The first match wins.
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    const std::string_view word = line.substr(at, end - at);
    if (word.size() > key.size() && word.starts_with(key) && word[key.size()] == '=') {
      return word.substr(key.size() + 1);
    }
    // After the last word, end equals the line's size, so at passes it and the loop ends.
    at = end + 1;
  }
  return {};
}

}  // namespace

Expected<std::unique_ptr<SlurmLauncher>> SlurmLauncher::from_environment(
    sys::SignalIntake& signals) {
  const char* job_id = environment("SLURM_JOB_ID");
  if (job_id == nullptr) {
    return fail(
        "not inside a Slurm allocation: run orvo-mesh under salloc or sbatch (SLURM_JOB_ID is not "
        "set)");
  }
  const char* nodelist = environment("SLURM_JOB_NODELIST");
  // Falls back to SLURM_NODELIST when SLURM_JOB_NODELIST is unset or empty.
  if (nodelist == nullptr) nodelist = environment("SLURM_NODELIST");
  if (nodelist == nullptr) {
    return fail("the Slurm allocation " + std::string(job_id) +
                " names no nodes (SLURM_JOB_NODELIST is not set)");
  }
  std::unique_ptr<SlurmLauncher> launcher(new SlurmLauncher(signals));
  launcher->job_id_ = job_id;
  launcher->nodelist_ = nodelist;
  // The process id keeps the step name apart from other orvo-mesh runs in the same job. clean_up
  // cancels only steps with this exact name.
  launcher->step_name_ = "orvo-mesh." + std::to_string(::getpid());
  for (auto [tool, path] : {std::pair{"srun", &launcher->srun_},
                            {"scontrol", &launcher->scontrol_},
                            {"squeue", &launcher->squeue_},
                            {"scancel", &launcher->scancel_}}) {
    // The first tool not found on the path fails the whole launcher.
    Expected<std::string> found = sys::look_path(tool);
    if (!found) return std::unexpected(std::move(found.error()));
    *path = std::move(*found);
  }
  return launcher;
}

Expected<std::vector<std::string>> SlurmLauncher::nodes() { return expand_hostlist(nodelist_); }

Expected<std::vector<MeshNode>> node_addresses(std::string_view scontrol_output,
                                               std::span<const std::string> names) {
  std::map<std::string, std::string, std::less<>> found;
  std::size_t at = 0;
  while (at < scontrol_output.size()) {
    const std::size_t end = std::min(scontrol_output.find('\n', at), scontrol_output.size());
    const std::string_view line = scontrol_output.substr(at, end - at);
    at = end + 1;
    const std::string_view name = field(line, "NodeName");
    const std::string_view address = field(line, "NodeAddr");
    // emplace does not overwrite, so a node named twice keeps its first address. Lines without
    // both fields are skipped.
    if (!name.empty() && !address.empty()) found.emplace(name, address);
  }
  std::vector<MeshNode> nodes;
  nodes.reserve(names.size());
  // Nodes come back in the order of `names`. A single name with no address fails the whole call.
  for (const std::string& name : names) {
    const auto address = found.find(name);
    if (address == found.end()) return fail("no address for node " + name);
    nodes.push_back({.name = name, .address = address->second});
  }
  return nodes;
}

Expected<std::vector<MeshNode>> SlurmLauncher::addresses(std::span<const std::string> names) {
  // One scontrol query for all the names, one record a line with -o.
  const std::vector<std::string> argv{scontrol_, "show", "node", "-o", join_names(names)};
  Expected<std::string> output = command_output(argv, kQueryLimit, *signals_);
  if (!output) return std::unexpected(std::move(output.error()));
  return node_addresses(*output, names);
}

std::vector<std::string> SlurmLauncher::on_every_node(std::span<const std::string> nodes,
                                                      std::span<const std::string> command) {
  const std::string count = std::to_string(nodes.size());
  // Starts one task on each named node, within the existing job. --overlap lets the step share
  // resources with other steps. --label prefixes each output line with its task number.
  // --input=all gives every task the same standard input. --kill-on-bad-exit=0 keeps the other
  // tasks running when one exits nonzero.
  std::vector<std::string> argv{srun_,
                                "--jobid=" + job_id_,
                                "-N",
                                count,
                                "-n",
                                count,
                                "--ntasks-per-node=1",
                                "-w",
                                compress_hostlist(nodes),
                                "--overlap",
                                "--label",
                                "--input=all",
                                "--kill-on-bad-exit=0",
                                "--quiet",
                                "-J",
                                step_name_,
                                "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

Expected<std::optional<std::chrono::seconds>> parse_time_left(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // These words mean no limit is known, which is not an error.
  if (text == "UNLIMITED" || text == "NOT_SET" || text == "INVALID") return std::nullopt;
  const auto unreadable = [&] {
    return fail("squeue gave no time left that can be read: \"" + std::string(text) + "\"");
  };
  // A number of at most 9 digits, the whole of `digits`.
  const auto number = [](std::string_view digits) -> std::optional<std::int64_t> {
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    std::int64_t value = 0;
    for (const char digit : digits) {
      if (digit < '0' || digit > '9') return std::nullopt;
      value = value * 10 + (digit - '0');
    }
    return value;
  };
  // Reads "[days-]clock", where the clock has one to three colon-separated fields, read as base
  // 60. "5:00" gives 300. "1-02:03:04" gives 86400 + 7384 = 93784.
  std::int64_t days = 0;
  std::string_view clock = text;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    const std::optional<std::int64_t> count = number(text.substr(0, dash));
    if (!count) return unreadable();
    days = *count;
    clock = text.substr(dash + 1);
  }
  std::int64_t seconds = 0;
  int fields = 0;
  // at runs to one past the end, so a trailing colon yields an empty field and fails. An empty
  // clock fails the same way. A fourth field is rejected when it is reached.
  for (std::size_t at = 0; at <= clock.size(); ++fields) {
    const std::size_t colon = std::min(clock.find(':', at), clock.size());
    const std::optional<std::int64_t> value = number(clock.substr(at, colon - at));
    if (!value || fields == 3) return unreadable();
    seconds = seconds * 60 + *value;
    at = colon + 1;
  }
  // With days, the clock is always hours:minutes:seconds.
  if (days > 0 && fields != 3) return unreadable();
  return std::chrono::seconds(days * 86400 + seconds);
}

Expected<std::optional<std::chrono::seconds>> SlurmLauncher::time_left() {
  // %L is the job's time left. -h drops the header, leaving only the value.
  const std::vector<std::string> argv{squeue_, "-h", "-j", job_id_, "-o", "%L"};
  Expected<std::string> output = command_output(argv, kQueryLimit, *signals_);
  if (!output) return std::unexpected(std::move(output.error()));
  return parse_time_left(*output);
}

void SlurmLauncher::clean_up() {
  // -s lists the job's steps, one "<step id> <step name>" line each.
  const std::vector<std::string> list{squeue_, "-h", "-s", "-j", job_id_, "-o", "%i %j"};
  const Expected<std::string> steps = command_output(list, kQueryLimit, *signals_);
  // If the steps cannot be listed, nothing is cancelled and no error is returned.
  if (!steps) return;
  std::vector<std::string> cancel{scancel_, "--quiet"};
  std::size_t at = 0;
  while (at < steps->size()) {
    const std::size_t end = std::min(steps->find('\n', at), steps->size());
    const std::string_view line = std::string_view(*steps).substr(at, end - at);
    at = end + 1;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1) == step_name_) {
      cancel.emplace_back(line.substr(0, space));
    }
  }
  // The two fixed arguments are always present, so scancel runs only when at least one step id was
  // added.
  if (cancel.size() > 2) (void)command_output(cancel, kQueryLimit, *signals_);
}

}  // namespace orvo::mesh
