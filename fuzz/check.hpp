// The one way a fuzz target reports a broken property: a message and an abort, which libFuzzer
// records as a crash together with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orvo::fuzz {

// Aborts with `what` on standard error when `holds` is false. Unlike assert it stays in every
// build type, since the properties are the point of the target.
inline void check(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace orvo::fuzz
