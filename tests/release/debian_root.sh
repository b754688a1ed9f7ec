#!/usr/bin/env bash
# Makes, once, a minimal Debian root of one release with debootstrap, from the Debian archive that
# apt uses here, and keeps it as a tarball in the cache beside the iperf3 releases' packages; prints
# the tarball's path. The test that installs the packages on that release unpacks a fresh copy of
# it each time.
#
#   ${ORVO_DEBIAN_ROOT_CACHE:-$XDG_CACHE_HOME/orvo-benchmark/debian-root}/SUITE-ARCH.tar.gz
#       the root: `debootstrap --variant=minbase` with man-db, the /etc/hosts of an installed
#       system, apt's package lists of the release (so that apt installs from the archive at once),
#       no service started by a package (policy-rc.d) and iperf3's debconf question answered
#   .../SUITE-ARCH.recipe   what it was made from; another recipe makes it again
#
# Needs root and debootstrap (scripts/bootstrap.sh release). ORVO_DEBIAN_MIRROR names another
# archive. Usage: debian_root.sh SUITE
# Exit status: 0 ready; 2 the archive could not be reached; 1 another fault.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/debian_archive.sh"
suite=${1:?usage: debian_root.sh SUITE}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
arch=$(dpkg --print-architecture)
cache=${ORVO_DEBIAN_ROOT_CACHE:-${XDG_CACHE_HOME:-${HOME:?}/.cache}/orvo-benchmark/debian-root}
tarball=$cache/$suite-$arch.tar.gz
recipe="layout 1; $suite; $arch; minbase; include man-db; hosts; policy-rc.d; iperf3 no daemon"

say() { echo "debian_root: $*" >&2; }
fail() { say "$*"; exit 1; }

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock -w 900 9 || fail "another run has held $cache/.lock for fifteen minutes"
if [[ -f $tarball && -f $cache/$suite-$arch.recipe && $(<"$cache/$suite-$arch.recipe") == "$recipe" ]]
then
  echo "$tarball"
  exit 0
fi
[[ $(id -u) -eq 0 ]] || fail "debootstrap needs root"
command -v debootstrap >/dev/null || fail "debootstrap is missing (scripts/bootstrap.sh release)"
[[ -f $keyring ]] || fail "$keyring is missing (package debian-archive-keyring)"

mirror=$(debian_mirror)

work=$(mktemp -d "$cache/make.XXXXXX")
# --one-file-system: were anything still mounted in the root, it is left rather than emptied.
trap 'rm -rf --one-file-system "$work"' EXIT
root=$work/root
say "making a Debian $suite root with debootstrap from $mirror"
# In a mount namespace of its own, so that what debootstrap mounts in the root (proc, sys) goes
# with it, however it ends.
if ! unshare --mount --propagation private \
  debootstrap --variant=minbase --include=man-db --arch="$arch" --keyring="$keyring" \
  "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
  # How debootstrap says that it could not download the release's index or its packages.
  if grep -qE "Failed getting release file|Couldn't download" "$work/debootstrap.log"; then
    say "cannot reach the Debian archive at $mirror ($(grep -m 1 '^E: ' "$work/debootstrap.log"))"
    exit 2
  fi
  tail -n 20 "$work/debootstrap.log" >&2
  fail "debootstrap of $suite failed (above)"
fi

# What an installed system has, and a test root needs: localhost by name, no daemon started by a
# package's installation, and iperf3's one question answered as the tests want it.
cat >"$root/etc/hosts" <<'EOF'
127.0.0.1	localhost
::1		localhost ip6-localhost ip6-loopback
ff02::1		ip6-allnodes
ff02::2		ip6-allrouters
EOF
printf '#!/bin/sh\n# No service starts in this root.\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
echo "iperf3 iperf3/start_daemon boolean false" | chroot "$root" debconf-set-selections
ls "$root"/var/lib/apt/lists/*_Packages* >/dev/null 2>&1 ||
  fail "debootstrap left no package lists in the root's /var/lib/apt/lists"
# Downloaded packages are not kept in the root: the test keeps its own cache of them.
rm -f "$root"/var/cache/apt/archives/*.deb

tar --numeric-owner -C "$root" -czf "$work/root.tar.gz" .
mv "$work/root.tar.gz" "$tarball"
echo "$recipe" >"$cache/$suite-$arch.recipe"
say "kept in $tarball"
echo "$tarball"
