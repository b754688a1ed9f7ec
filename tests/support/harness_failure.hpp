// How the test harness says that it could not do what it was asked: a program that would not
// start, one still running at its deadline, a golden text that is missing.
#pragma once

#include <string>

namespace orvo::testing {

using FailureHandler = void (*)(const std::string& message);

// Hands `message` to the handler, on the calling thread, and returns when the handler does. The
// first handler writes the message to standard error and ends the process with status 2, which is
// what a benchmark wants; GoogleTest programs link gtest_failures.cpp, whose handler makes it a
// non-fatal failure of the running test.
void harness_failure(const std::string& message);

// Puts `handler` in place of the current one. Call it before any thread uses the harness.
void set_failure_handler(FailureHandler handler);

}  // namespace orvo::testing
