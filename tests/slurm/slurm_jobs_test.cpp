// The test cluster's settings for jobs, proven with real Slurm commands: MaxStepCount refusing
// the step beyond it, and batch jobs writing their output file, cancelled with scancel and ended
// at their time limit, each with SIGTERM first and SIGKILL KillWait seconds later.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "slurm/slurm_cluster.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kNodes = 2;
constexpr int kMaxSteps = 3;
constexpr int kKillWaitS = 3;

// A batch script that says it has started, then answers SIGTERM with a line and goes on, so that
// only SIGKILL ends it; a step on every node of the job does the same. The host name is taken
// before any signal: Slurm sends SIGTERM more than once, and a `hostname` started in the trap
// may be the one it ends.
constexpr const char* kStubbornScript = R"script(#!/bin/bash
trap 'echo "batch got SIGTERM"' TERM
srun --overlap sh -c 'name=$(hostname); trap "echo step on $name got SIGTERM" TERM
  echo step on $name started; while :; do sleep 0.1; done' &
echo "batch started on $(hostname)"
while :; do sleep 0.1; done
)script";

class SlurmJobsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unavailable_ = slurm_cluster_unavailable();
    if (!unavailable_.empty()) return;
    Expected<std::unique_ptr<SlurmCluster>> started =
        SlurmCluster::up(kNodes, {.max_steps = kMaxSteps, .kill_wait_s = kKillWaitS});
    if (started) {
      cluster_ = std::move(*started);
    } else {
      failure_ = started.error().message();
    }
  }

  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    if (!unavailable_.empty()) GTEST_SKIP() << "Slurm cluster unavailable: " << unavailable_;
    ASSERT_NE(cluster_, nullptr) << failure_;
  }

  void TearDown() override {
    if (cluster_ != nullptr) {
      EXPECT_TRUE(cluster_->wait_idle(30000)) << listing(cluster_->node_processes());
    }
  }

  // The output file of job `job` whose sbatch --output was `name`-%j.out.
  static std::string output_of(const std::string& name, const std::string& job) {
    return slurp(cluster_->state_dir() + "/" + name + "-" + job + ".out");
  }

  // Submits the stubborn script on every node and waits until its batch script and its step on
  // each node have said they started; the job's id, or empty (a failure already reported).
  static std::string start_stubborn_job(int time_limit_min, const std::string& name) {
    Expected<std::string> job = cluster_->submit({.nodes = kNodes,
                                                  .time_limit_min = time_limit_min,
                                                  .script = kStubbornScript,
                                                  .output_path = name + "-%j.out"});
    EXPECT_TRUE(job) << job.error().message();
    if (!job) return "";
    EXPECT_TRUE(cluster_->wait_job_state(*job, "RUNNING"));
    const auto started = [&] {
      const std::string text = output_of(name, *job);
      return text.find("batch started on node1") != std::string::npos &&
             text.find("step on node1 started") != std::string::npos &&
             text.find("step on node2 started") != std::string::npos;
    };
    for (int tries = 0; tries < 150 && !started(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(started()) << output_of(name, *job);
    return *job;
  }

  static std::unique_ptr<SlurmCluster> cluster_;
  static std::string unavailable_;
  static std::string failure_;
};

std::unique_ptr<SlurmCluster> SlurmJobsTest::cluster_;
std::string SlurmJobsTest::unavailable_;
std::string SlurmJobsTest::failure_;

// MaxStepCount=3: a job's steps 0, 1 and 2 run; srun's request for a fourth is refused.
TEST_F(SlurmJobsTest, StepBeyondMaxStepCountIsRefused) {
  const Outcome steps = cluster_->run_in_allocation(
      1, {"sh", "-c", "for step in 1 2 3 4; do srun true; echo \"$step $?\"; done"});
  EXPECT_EQ(steps.out, "1 0\n2 0\n3 0\n4 1\n") << steps.err;
  EXPECT_THAT(steps.err, HasSubstr("srun: error: Unable to create step for job "));
  EXPECT_THAT(steps.err, HasSubstr(": Step limit reached for this job\n"));
}

// scancel: the batch script and the job's step get SIGTERM, ignore it, and SIGKILL ends them
// KillWait seconds later (the job's exit code shows signal 9); the output file keeps all they
// wrote and Slurm's own line.
TEST_F(SlurmJobsTest, ScancelEndsABatchJobWithSigtermThenSigkill) {
  const std::string job = start_stubborn_job(10, "cancelled");
  ASSERT_FALSE(job.empty());
  const Expected<int> left = cluster_->time_left_s(job);
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_GT(*left, 9 * 60);
  EXPECT_LE(*left, 10 * 60);

  ASSERT_TRUE(cluster_->cancel(job)) << "scancel " << job;
  EXPECT_TRUE(cluster_->wait_job_state(job, "CANCELLED"));
  const Expected<std::map<std::string, std::string>> fields = cluster_->job_fields(job);
  ASSERT_TRUE(fields) << fields.error().message();
  EXPECT_EQ(fields->at("ExitCode"), "0:9");

  const std::string output = output_of("cancelled", job);
  EXPECT_THAT(output, HasSubstr("batch got SIGTERM\n"));
  EXPECT_THAT(output, HasSubstr("step on node1 got SIGTERM\n"));
  EXPECT_THAT(output, HasSubstr("step on node2 got SIGTERM\n"));
  EXPECT_THAT(output, HasSubstr("*** JOB " + job + " ON node1 CANCELLED AT "));
  EXPECT_THAT(output, Not(HasSubstr("DUE TO TIME LIMIT")));
}

// A job past its time limit (its end brought to now, so that it need not run a minute): Slurm
// ends it as at its limit, SIGTERM first, SIGKILL after KillWait, within slurmctld's 30 s
// between checks of limits.
TEST_F(SlurmJobsTest, BatchJobPastItsTimeLimitGetsSigtermThenSigkill) {
  const std::string job = start_stubborn_job(1, "timeout");
  ASSERT_FALSE(job.empty());
  const Expected<int> left = cluster_->time_left_s(job);
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_GT(*left, 0);
  EXPECT_LE(*left, 60);

  ASSERT_TRUE(cluster_->expire(job));
  // Up to 30 s to slurmctld's check, KillWait, then srun's own wait for the step to end: 34 s seen.
  EXPECT_TRUE(cluster_->wait_job_state(job, "TIMEOUT", 60000));
  const Expected<std::map<std::string, std::string>> fields = cluster_->job_fields(job);
  ASSERT_TRUE(fields) << fields.error().message();
  EXPECT_EQ(fields->at("Reason"), "TimeLimit");
  EXPECT_EQ(fields->at("ExitCode"), "0:9");

  const std::string output = output_of("timeout", job);
  EXPECT_THAT(output, HasSubstr("batch got SIGTERM\n"));
  EXPECT_THAT(output, HasSubstr("step on node2 got SIGTERM\n"));
  EXPECT_THAT(output, HasSubstr("*** JOB " + job + " ON node1 CANCELLED AT "));
  EXPECT_THAT(output, HasSubstr(" DUE TO TIME LIMIT ***"));
}

TEST(SlurmDuration, ReadsWhatSlurmPrints) {
  const std::map<std::string, int> cases = {
      {"0:58", 58},      {"1:00", 60},           {"59:59", 3599},
      {"1:00:00", 3600}, {"2-03:04:05", 183845}, {"UNLIMITED", -1},
      {"NOT_SET", -1},   {"INVALID", -1},        {"", -1},
      {"1::2", -1},      {"1:2:3:4", -1},        {"x-1:00", -1}};
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(slurm_duration_s(text), seconds) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace orvo::testing
