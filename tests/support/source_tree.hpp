// Where the tests find the project's files and the built program, and the golden texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvo::testing {

// The built orvo-benchmark.
[[nodiscard]] const std::string& tool_path();

// The command that runs the program under test: the words of ORVO_TEST_TOOL, split at spaces, when
// it is set (another build run another way, as "qemu-aarch64-static .../orvo-benchmark"), else
// tool_path() alone. run_tool and the server tests' sessions start it; a test that puts
// tool_path() into a command line itself runs the build's own program whatever the variable says.
[[nodiscard]] const std::vector<std::string>& tool_command();

// The built launcher that runs its arguments as on a kernel without pidfd (tests/support/
// without_pidfd.cpp).
[[nodiscard]] const std::string& without_pidfd_path();

// The built local stand-in for srun's one step of a task per node (tests/support/local_tasks.cpp).
[[nodiscard]] const std::string& local_tasks_path();

// `relative` (e.g. "tests/fixtures/iperf3") in the source tree.
[[nodiscard]] std::string source_path(std::string_view relative);

// `name` (e.g. "iperf3/client-reverse.json") under tests/fixtures/.
[[nodiscard]] std::string fixture(std::string_view name);

// The text of tests/golden/<name> (e.g. "network_client_help.txt"), byte for byte: what the
// program writes, kept once for every test that compares against it. A missing file is a harness
// failure and reads as the empty text.
[[nodiscard]] std::string golden(std::string_view name);

}  // namespace orvo::testing
