#!/usr/bin/env bash
# Installs what a kind of work needs on a Debian 12 machine (run as root), by group:
#   run      iperf3, which the tool drives
#   build    the compiler, CMake, Ninja and the libraries the program is built with
#   test     GoogleTest, Google Benchmark (the test build compiles the benchmarks too) and the
#            programs the tests start: shells, iproute2, man, rsvg-convert (with libpng to read
#            back what it renders), gpg (to sign the test's own Debian archive); then the iperf3 releases the tests run the tool against
#            (scripts/fetch_iperf3.sh)
#   package  what CPack needs to make the Debian package (dpkg-dev, file)
#   cross    the arm64 cross compiler (with its static glibc) and qemu's user-mode emulator; then
#            Debian 12's arm64 Boost.JSON, utf8proc and iperf3 (scripts/fetch_arm64_sysroot.sh)
#   release  what scripts/release.sh and its tests need besides: rpmbuild for the RPM packages,
#            lintian, debootstrap for the Debian 11 root the packages are installed in
#   slurm    what the tests of the Slurm mesh run: Slurm itself (slurmctld, slurmd and the client
#            commands) and munge, for the cluster that tests/slurm/slurm_cluster.sh makes of network
#            namespaces with its own configuration, key and ports (a daemon that the packages'
#            installation starts is left alone); rsvg-convert and libpng for the heatmap test
#   bench    what the whole-process measurements in bench/ run (hyperfine, GNU time)
#   fuzz     clang 19 and its fuzzing runtime
#   lint     clang-format 19, clang-tidy 19, and git, which lists the files to check in a checkout
# Usage: bootstrap.sh GROUP...   (no group: every group)
# Idempotent: when every package is already there it returns at once without touching apt.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

declare -A groups=(
  [run]="iperf3"
  [build]="g++ make cmake ninja-build pkgconf libboost-json1.81-dev libutf8proc-dev"
  [test]="libgtest-dev libgmock-dev libbenchmark-dev binutils iproute2 procps python3
          bash-completion zsh fish man-db librsvg2-bin libpng-dev gpg"
  [package]="dpkg-dev file"
  [cross]="g++-aarch64-linux-gnu qemu-user-static"
  [release]="dpkg-dev file rpm lintian debootstrap"
  [slurm]="slurm-wlm slurm-client munge librsvg2-bin libpng-dev"
  [bench]="libbenchmark-dev hyperfine time"
  [fuzz]="clang-19 libclang-rt-19-dev"
  [lint]="clang-format-19 clang-tidy-19 git"
)
order=(run build test package cross release slurm bench fuzz lint)

wanted=("$@")
[[ ${#wanted[@]} -gt 0 ]] || wanted=("${order[@]}")
packages=()
for group in "${wanted[@]}"; do
  if [[ ! -v groups[$group] ]]; then
    echo "bootstrap: no group \"$group\" (groups: ${order[*]})" >&2
    exit 1
  fi
  read -r -a members <<<"${groups[$group]//$'\n'/ }"
  packages+=("${members[@]}")
done

# One query for all of them: what dpkg lists as installed is there, anything else is missing.
listed=$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${packages[@]}" 2>/dev/null || true)
installed=" $(sed -n 's/^installed //p' <<<"$listed" | tr '\n' ' ') "
missing=()
for package in "${packages[@]}"; do
  [[ $installed == *" $package "* || " ${missing[*]} " == *" $package "* ]] || missing+=("$package")
done

if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "bootstrap: missing packages: ${missing[*]}; run this script as root to install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # iperf3's package asks whether to start a system-wide daemon; we never want one.
  echo "iperf3 iperf3/start_daemon boolean false" | debconf-set-selections
  apt-get update -qq
  # Without apt-utils, debconf says on standard error that it delays the packages' configuration
  # until they are unpacked, which is harmless and what it does anyway; that one line is dropped,
  # everything else apt and the packages' scripts say is shown.
  log=$(mktemp)
  status=0
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>"$log" || status=$?
  grep -vxF "debconf: delaying package configuration, since apt-utils is not installed" "$log" >&2 ||
    true
  rm -f "$log"
  [[ $status -eq 0 ]] || exit "$status"
fi

# The tests run the tool against several iperf3 releases as well as the system's. Without the
# archive they are skipped, unless ORVO_REQUIRE_IPERF3_RELEASES=1 (CI) makes that a failure.
if [[ " ${wanted[*]} " == *" test "* ]]; then
  status=0
  bash scripts/fetch_iperf3.sh || status=$?
  if [[ $status -eq 2 && ${ORVO_REQUIRE_IPERF3_RELEASES:-0} != 1 ]]; then
    echo "bootstrap: the tests against other iperf3 releases will be skipped" >&2
  elif [[ $status -ne 0 ]]; then
    exit "$status"
  fi
fi

# The arm64 build's libraries and the arm64 iperf3 its tests run. Without the archive the arm64
# build cannot be made and its tests skip, unless ORVO_REQUIRE_ARM64=1 (CI) makes that a failure.
if [[ " ${wanted[*]} " == *" cross "* ]]; then
  status=0
  bash scripts/fetch_arm64_sysroot.sh || status=$?
  if [[ $status -eq 2 && ${ORVO_REQUIRE_ARM64:-0} != 1 ]]; then
    echo "bootstrap: no arm64 build; its tests will be skipped" >&2
  elif [[ $status -ne 0 ]]; then
    exit "$status"
  fi
fi
