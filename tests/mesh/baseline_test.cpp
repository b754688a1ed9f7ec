// Tests of the verdict: which pairs are slow, the suspects that explain them, the status.
#include "mesh/verdict.hpp"

#include <gtest/gtest.h>

namespace orvo::mesh {
namespace {

TEST(JudgeMesh, Placeholder) {}

}  // namespace
}  // namespace orvo::mesh
