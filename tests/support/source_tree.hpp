// Where the tests find the project's files and the built program, and the golden texts.
#pragma once

#include <string>
#include <string_view>

namespace orvo::testing {

// The built orvo-benchmark.
[[nodiscard]] const std::string& tool_path();

// The built launcher that runs its arguments as on a kernel without pidfd (tests/support/
// without_pidfd.cpp).
[[nodiscard]] const std::string& without_pidfd_path();

// `relative` (e.g. "tests/fixtures/iperf3") in the source tree.
[[nodiscard]] std::string source_path(std::string_view relative);

// `name` (e.g. "iperf3/client-reverse.json") under tests/fixtures/.
[[nodiscard]] std::string fixture(std::string_view name);

// The text of tests/golden/<name> (e.g. "network_client_help.txt"), byte for byte: what the
// program writes, kept once for every test that compares against it. A missing file is a harness
// failure and reads as the empty text.
[[nodiscard]] std::string golden(std::string_view name);

}  // namespace orvo::testing
