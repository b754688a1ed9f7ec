// The program-wide settings that the command-line flags fill.
#pragma once

#include <cstdint>
#include <string>

namespace orvo::cmd {

// Written only while the arguments are parsed, before any action or task starts; only read after.
// `port` and `jsonOutput` are bound by both the client's and the server's flags.
inline std::string host = "localhost";
inline std::int64_t port = 0;
inline std::uint64_t duration = 5;
inline bool jsonOutput = false;
inline bool noPrintPort = false;

// Ends the process with status 1 at once: actions never hand a failure back to the command line,
// and in the server other threads may still be running.
[[noreturn]] void exit_failure();

}  // namespace orvo::cmd
