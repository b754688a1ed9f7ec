// The harness's failure handler, and the one it starts with.
#include "support/harness_failure.hpp"

#include <cstdio>
#include <cstdlib>

namespace orvo::testing {
namespace {

void end_the_run(const std::string& message) {
  std::fprintf(stderr, "harness: %s\n", message.c_str());
  std::exit(2);
}

FailureHandler handler = end_the_run;

}  // namespace

void harness_failure(const std::string& message) { handler(message); }

void set_failure_handler(FailureHandler new_handler) { handler = new_handler; }

}  // namespace orvo::testing
