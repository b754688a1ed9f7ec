// End-to-end cases run twice: as they are, and as on a kernel without pidfd (before Linux 5.3),
// through a test parameter that puts the launcher that refuses the pidfd calls before the tool's
// command line.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/source_tree.hpp"

namespace orvo::testing {

struct Kernel {
  std::string name;
  std::vector<std::string> launcher;  // what comes before the tool's path
};

// How GoogleTest shows the parameter, in place of its bytes.
inline void PrintTo(const Kernel& kernel, std::ostream* out) { *out << kernel.name; }

inline std::vector<Kernel> kernels() {
  return {{.name = "with_pidfd", .launcher = {}},
          {.name = "without_pidfd", .launcher = {without_pidfd_path()}}};
}

inline std::string kernel_name(const ::testing::TestParamInfo<Kernel>& info) {
  return info.param.name;
}

// The command line that runs orvo-benchmark with `args` on `kernel`.
inline std::vector<std::string> tool_command(const Kernel& kernel,
                                             const std::vector<std::string>& args) {
  std::vector<std::string> argv = kernel.launcher;
  argv.push_back(tool_path());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A fixture `Base` whose tests take the kernel as their parameter.
template <class Base>
class OnEveryKernel : public Base, public ::testing::WithParamInterface<Kernel> {
 protected:
  [[nodiscard]] std::vector<std::string> tool(const std::vector<std::string>& args) const {
    return tool_command(this->GetParam(), args);
  }
};

}  // namespace orvo::testing
