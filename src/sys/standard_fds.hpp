// Making sure descriptors 0, 1 and 2 are taken before anything else is opened.
#pragma once

#include "base/error.hpp"

namespace orvo::sys {

// Puts /dev/null, opened read-only, on each of descriptors 0, 1 and 2 that is closed. Call it
// first thing, before anything is opened: otherwise the first file opened takes such a number and
// a child's standard error, say, goes into it. Read-only keeps the meaning of a closed standard
// output or error: writes to it still fail with "bad file descriptor". Fails with
// "open /dev/null: <reason>".
[[nodiscard]] Expected<void> occupy_standard_descriptors();

}  // namespace orvo::sys
