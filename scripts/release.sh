#!/usr/bin/env bash
# Builds a release into build/release/: for amd64 (this machine) and arm64 (cross-compiled), the
# Debian package, the RPM package and the tarball for any other distribution, each holding the same
# static programs (orvo-benchmark and orvo-mesh) with their manual pages and completions, with
# SHA256SUMS over them all. Sets the machine up first (as root on a fresh
# Debian 12). The release tests (`ctest --preset default -L release`) check what it made.
#
#   orvo-benchmark_VERSION-1_ARCH.deb          ARCH: amd64, arm64
#   orvo-benchmark-VERSION-1.RPMARCH.rpm       RPMARCH: x86_64, aarch64
#   orvo-benchmark-VERSION-linux-ARCH.tar.gz
#   SHA256SUMS                                 `sha256sum -c SHA256SUMS` in build/release checks them
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# A release without its arm64 packages is not one: the archive's arm64 libraries must be there.
ORVO_REQUIRE_ARM64=1 bash scripts/bootstrap.sh build release cross
out=build/release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$out"
mkdir -p "$out"

for arch in amd64 arm64; do
  preset=release-$arch
  echo "release: building $preset" >&2
  cmake --preset "$preset" >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
  cmake --build --preset "$preset" -j "$(nproc)" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; exit 1; }
  (cd "build/$preset" && cpack -G "DEB;RPM;TGZ" -B "$work/$arch") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
  packages=("$work/$arch"/*.deb "$work/$arch"/*.rpm "$work/$arch"/*.tar.gz)
  for package in "${packages[@]}"; do
    [[ -f $package ]] || { cat "$work/cpack.log" >&2; echo "release: cpack made no $package" >&2; exit 1; }
  done
  [[ ${#packages[@]} -eq 3 ]] || { echo "release: cpack made ${packages[*]}" >&2; exit 1; }
  mv "${packages[@]}" "$out/"
done

(cd "$out" && sha256sum -- *.deb *.rpm *.tar.gz >SHA256SUMS)
ls -1 "$out"/*
