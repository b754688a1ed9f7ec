// orvo-mesh's whole matrix over 32 real Slurm nodes in a job whose MaxStepCount is 34: the 992
// pairs of 31 rounds measured within a handful of job steps, where a step for each test would
// be refused after the 34th.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "slurm/slurm_cluster.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {
namespace {

using ::testing::MatchesRegex;

constexpr int kNodes = 32;
constexpr int kMaxSteps = kNodes + 2;
constexpr int kRounds = kNodes - 1;
constexpr int kPairs = kNodes * kRounds;

// What a run of kRounds rounds of kNodes pairs each writes on standard error when that is no
// terminal: a line a round, the pairs counted up, the time left in all but the last.
std::string progress_pattern() {
  std::string pattern;
  for (int round = 1; round <= kRounds; ++round) {
    pattern += "round " + std::to_string(round) + " of " + std::to_string(kRounds) + ": " +
               std::to_string(round * kNodes) + " of " + std::to_string(kPairs) +
               " pairs measured, [0-9]+ failed";
    if (round < kRounds) pattern += ", about [0-9]+ s left";
    pattern += "\n";
  }
  return pattern;
}

TEST(MeshOn32Nodes, MeasuresAllPairsWithinTheJobsStepLimit) {
  if (const std::string unavailable = slurm_cluster_unavailable(); !unavailable.empty()) {
    GTEST_SKIP() << "Slurm cluster unavailable: " << unavailable;
  }
  Expected<std::unique_ptr<SlurmCluster>> cluster =
      SlurmCluster::up(kNodes, {.max_steps = kMaxSteps});
  ASSERT_TRUE(cluster) << cluster.error().message();
  TempDir dir;
  // After the run, one more step of the same job: Slurm numbers a job's steps from 0, so its id
  // is the count of steps the run took.
  // 32 nodes' tests share this machine's cores: how fast each pair is says nothing of the
  // network, so the floor of the verdict is low enough that the status says every pair was
  // measured.
  const std::string script = "\"$0\" -d 1 -j --min-bandwidth 1M > " + dir.file("mesh.json") +
                             "\nstatus=$?\nsrun --quiet -N1 -n1 printenv SLURM_STEP_ID > " +
                             dir.file("steps") + "\nexit $status\n";
  const Outcome run =
      (*cluster)->run_in_allocation(kNodes, {"sh", "-c", script, ORVO_MESH_BINARY}, 300);
  const std::string json = slurp(dir.file("mesh.json"));
  ASSERT_EQ(run.status, 0) << run.err << json;
  EXPECT_THAT(run.err, MatchesRegex(progress_pattern()));
  // The run's steps and the one counting them fit MaxStepCount; at this writing the run takes one.
  const std::string steps = slurp(dir.file("steps"));
  EXPECT_THAT(steps, MatchesRegex("[1-9][0-9]*\n"));
  EXPECT_LT(std::atoi(steps.c_str()), kMaxSteps) << "steps the run took: " << steps;

  boost::system::error_code failed;
  const boost::json::value mesh = boost::json::parse(json, failed);
  ASSERT_FALSE(failed) << failed.message() << "\n" << json;
  const boost::json::array& pairs = mesh.as_object().at("pairs").as_array();
  ASSERT_EQ(pairs.size(), static_cast<std::size_t>(kPairs));
  std::set<std::pair<std::string, std::string>> seen;
  int measured = 0;
  for (const boost::json::value& value : pairs) {
    const boost::json::object& pair = value.as_object();
    seen.emplace(pair.at("client").as_string(), pair.at("server").as_string());
    if (const boost::json::value* error = pair.if_contains("error")) {
      ADD_FAILURE() << pair.at("client").as_string() << " <- " << pair.at("server").as_string()
                    << ": " << error->as_string();
    } else if (pair.at("result").as_object().at("avg_bps").to_number<double>() > 0) {
      ++measured;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPairs));
  EXPECT_EQ(measured, kPairs);
  EXPECT_TRUE((*cluster)->wait_idle()) << listing((*cluster)->node_processes());
}

}  // namespace
}  // namespace orvo::testing
