#!/usr/bin/env bash
# Gets what the arm64 build links and what its tests run, from Debian 12's arm64 packages, without
# installing anything: the packages come from the Debian archive that apt uses here, through a
# private sources list and apt state for arm64 alone (the machine's dpkg architectures are left as
# they are), and are unpacked into the build tree.
#
#   build/arm64/sysroot/        Boost.JSON (with the Boost libraries its archive needs) and
#                               utf8proc: the sysroot of cmake/aarch64-linux-gnu.cmake
#   build/arm64/iperf3/iperf3   Debian 12's arm64 iperf3: a wrapper that execs qemu-aarch64-static
#                               on the release's own loader and libraries, so the process keeps
#                               its id and its command line begins with iperf3's own path; put
#                               its folder first on PATH to make it `iperf3`
#   build/arm64/iperf3/root/    iperf3's packages, unpacked
#   build/arm64/ready           what the tree was made from; written last, so that it is there
#                               only when everything is
#   build/arm64/unavailable     why the last fetch failed, while it stands
#
# The packages are kept in ${ORVO_ARM64_CACHE:-$XDG_CACHE_HOME/orvo-benchmark/arm64}, so a fresh
# clone on this machine unpacks them again without the network. Idempotent: returns at once when
# everything is in place. ORVO_DEBIAN_MIRROR names another archive. Needs qemu-user-static
# (scripts/bootstrap.sh cross), to check that the fetched iperf3 runs.
# Exit status: 0 ready; 2 the archive could not be used: not reached, or its Release file out of
# date (nothing else changed); 1 another fault.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/lib/debian_archive.sh

# The arm64 build links against the same Debian release as the amd64 one.
suite=bookworm
build_packages="libboost1.81-dev libboost-json1.81-dev libboost-container1.81-dev"
build_packages+=" libboost-system1.81-dev libutf8proc-dev"
# iperf3 and the packages of the libraries it loads (checked below against what the binaries
# name); libgcc-s1 is loaded by glibc itself when a thread is cancelled.
iperf3_packages="iperf3 libiperf0 libc6 libgcc-s1 libssl3 libsctp1"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
out=$PWD/build/arm64
cache=${ORVO_ARM64_CACHE:-${XDG_CACHE_HOME:-${HOME:?}/.cache}/orvo-benchmark/arm64}
multiarch=aarch64-linux-gnu

say() { echo "fetch_arm64_sysroot: $*" >&2; }
fail() { say "$*"; exit 1; }
# The archive could not be used: say so where the tests look, and leave the rest as it was.
unavailable() {
  say "$*"
  echo "$*" >"$out/unavailable"
  exit 2
}

qemu=$(command -v qemu-aarch64-static) ||
  fail "qemu-aarch64-static is missing (scripts/bootstrap.sh cross installs qemu-user-static)"

mkdir -p "$out" "$cache"
exec 9>"$out/.lock"
flock -w 600 9 || fail "another fetch has held $out/.lock for ten minutes"

# What the tree below was made from; a change to any of it makes it again.
recipe="layout 2; $out; $suite; build: $build_packages; iperf3: $iperf3_packages; qemu: $qemu"
ready() {
  [[ -f $out/ready && $(<"$out/ready") == "$recipe" && -x $out/iperf3/iperf3 &&
    -f $out/sysroot/usr/include/boost/json.hpp ]]
}
ready && exit 0
rm -f "$out/ready"

mirror=$(debian_mirror)

# --- The packages, fetched once into the cache --------------------------------------------------

# Other clones on this machine share the cache.
exec 8>"$cache/.lock"
flock -w 600 8 || fail "another fetch has held $cache/.lock for ten minutes"
wanted_packages="$build_packages $iperf3_packages"
if [[ ! -f $cache/$suite/.complete || $(<"$cache/$suite/.complete") != "$wanted_packages" ]]; then
  [[ -f $keyring ]] || fail "$keyring is missing (package debian-archive-keyring)"
  say "fetching Debian $suite's arm64 packages from $mirror"
  apt_dir=$(mktemp -d "$cache/apt.XXXXXX")
  trap 'rm -rf "$apt_dir"' EXIT
  private_apt_state "$apt_dir" arm64
  echo "deb [signed-by=$keyring] $mirror $suite main" >"$apt_dir/sources.list"

  reason=$(update_from_archive "$mirror" "$apt_dir/update.log") || unavailable "$reason"
  rm -rf "$cache/$suite.partial"
  mkdir -p "$cache/$suite.partial"
  wanted=()
  for package in $wanted_packages; do
    wanted+=("$package/$suite")
  done
  if ! (cd "$cache/$suite.partial" && apt-get -q download "${wanted[@]}") \
    >"$apt_dir/download.log" 2>&1; then
    # A package that the release no longer has is this script's fault, not the network's.
    if package_missing_from_release "$apt_dir/download.log"; then
      fail "$(first_error "$apt_dir/download.log");" \
        "the package lists in scripts/fetch_arm64_sysroot.sh need updating"
    fi
    unavailable "cannot download $suite's arm64 packages from $mirror" \
      "($(first_error "$apt_dir/download.log"))"
  fi
  echo "$wanted_packages" >"$cache/$suite.partial/.complete"
  rm -rf "${cache:?}/$suite"
  mv "$cache/$suite.partial" "$cache/$suite"
  rm -rf "$apt_dir"
  trap - EXIT
fi
rm -f "$out/unavailable"

# --- Unpacked, checked, and iperf3 given its wrapper ---------------------------------------------

# The package file of `name` in the cache.
deb_of() {
  local debs=("$cache/$suite/$1"_*_arm64.deb "$cache/$suite/$1"_*_all.deb) deb
  for deb in "${debs[@]}"; do
    [[ -f $deb ]] && { echo "$deb"; return; }
  done
  fail "no package file of $1 in $cache/$suite"
}

rm -rf "$out/sysroot" "$out/sysroot.new" "$out/iperf3" "$out/iperf3.new"
mkdir -p "$out/sysroot.new" "$out/iperf3.new/root"
for package in $build_packages; do
  dpkg-deb -x "$(deb_of "$package")" "$out/sysroot.new"
done
for archive in libboost_json.a libboost_container.a libutf8proc.a; do
  [[ -f $out/sysroot.new/usr/lib/$multiarch/$archive ]] || fail "no $archive in the packages"
done

root=$out/iperf3/root
for package in $iperf3_packages; do
  dpkg-deb -x "$(deb_of "$package")" "$out/iperf3.new/root"
done
binary=$out/iperf3.new/root/usr/bin/iperf3
machine=$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')
[[ $machine == AArch64 ]] || fail "$binary is for $machine, not AArch64"
interpreter=$(readelf -l "$binary" |
  sed -n 's/.*\[Requesting program interpreter: \(.*\)\]/\1/p')
loader=$(resolve_in_root "$out/iperf3.new/root" "$interpreter") ||
  fail "the loader $interpreter is not in iperf3's packages"
unresolved=$(unresolved_libraries "$out/iperf3.new/root" "$binary" "$multiarch")
[[ -z $unresolved ]] || fail "iperf3 needs libraries its packages lack: $unresolved"
version=$(dpkg-deb -f "$(deb_of iperf3)" Version)
version=${version#*:}
version=${version%-*}
# qemu runs the loader as its program, and the loader runs iperf3 under iperf3's own path. qemu is
# started through a link named iperf3, which is what the kernel then calls the process, with
# iperf3's path as its argv[0] (qemu ignores it): from outside, the process is seen as iperf3.
mkdir -p "$out/iperf3.new/qemu"
ln -s "$qemu" "$out/iperf3.new/qemu/iperf3"
cat >"$out/iperf3.new/iperf3" <<EOF
#!/bin/bash
# iperf3 $version of Debian $suite for arm64, run by qemu-aarch64-static with that release's own
# loader and libraries; exec keeps the process id. Written by scripts/fetch_arm64_sysroot.sh.
root=$root
exec -a "\$root/usr/bin/iperf3" "$out/iperf3/qemu/iperf3" -0 "\$root/usr/bin/iperf3" \\
  "\$root$loader" --library-path "\$root/usr/lib/$multiarch:\$root/lib/$multiarch" \\
  "\$root/usr/bin/iperf3" "\$@"
EOF
chmod +x "$out/iperf3.new/iperf3"
mv "$out/sysroot.new" "$out/sysroot"
mv "$out/iperf3.new" "$out/iperf3"
reported=$("$out/iperf3/iperf3" --version 2>&1 | head -n 1) || true
[[ $reported == "iperf $version "* ]] ||
  fail "$out/iperf3/iperf3 --version says \"$reported\", not iperf $version"

echo "$recipe" >"$out/ready"
say "ready in $out: the sysroot, and iperf3 $version for arm64 under qemu"
