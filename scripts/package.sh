#!/usr/bin/env bash
# Builds the Debian package from the default preset: sets the machine up, builds the programs, their
# completion scripts, their manual pages and the package's copyright file and changelog, runs CPack
# and prints the package's path.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/bootstrap.sh build package
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" \
  --target orvo-benchmark orvo-mesh orvo_completion_scripts orvo_man_page orvo_package_files \
  >/dev/null
rm -f build/default/package/*.deb
log=$(mktemp)
trap 'rm -f "$log"' EXIT
(cd build/default && cpack -G DEB -B package) >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
ls build/default/package/*.deb
