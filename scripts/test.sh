#!/usr/bin/env bash
# Runs every test: sets the machine up (as root on a fresh Debian 12), builds with the given CMake
# preset (default: "default"; "asan" adds AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# the whole suite through CTest.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
preset=${1:-default}
jobs=$(nproc)

bash scripts/bootstrap.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"
