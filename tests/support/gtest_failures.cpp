// In a GoogleTest program a failure of the harness is a failure of the test that met it, which
// then goes on, as after any EXPECT_*. Linked into the program itself (an object library), not a
// static library, so that its registration is never dropped.
#include <gtest/gtest.h>

#include "support/harness_failure.hpp"

namespace orvo::testing {
namespace {

void fail_the_test(const std::string& message) { ADD_FAILURE() << message; }

const bool kInstalled = [] {
  set_failure_handler(fail_the_test);
  return true;
}();

}  // namespace
}  // namespace orvo::testing
