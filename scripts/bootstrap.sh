#!/usr/bin/env bash
# Installs everything the build, the tests and the main job need on a Debian 12 machine (run as root).
# Idempotent: when every package is already there it returns at once without touching apt.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkgconf
  libboost-json1.81-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iperf3 iproute2 procps time python3
  bash-completion zsh fish hyperfine
  clang-19 libclang-rt-19-dev
  dpkg-dev file man-db
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "bootstrap: missing packages: ${missing[*]}; run this script as root to install them" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# iperf3's package asks whether to start a system-wide daemon; we never want one.
echo "iperf3 iperf3/start_daemon boolean false" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
