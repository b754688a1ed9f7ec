#!/usr/bin/env bash
# Makes the iperf3 of several Debian releases runnable beside the system's own, for the tests that
# run the tool against each of them, without installing anything: the packages of each release
# come from the Debian archive that apt uses here, through a private sources list and apt state,
# and are unpacked into the build tree.
#
#   build/iperf3/<version>/iperf3   runs that release: a wrapper that execs the release's iperf3
#                                   through the release's own dynamic loader and libraries, so the
#                                   process keeps its id and /proc shows iperf3 itself
#   build/iperf3/<version>/root/    the release's packages, unpacked
#   build/iperf3/<system version>/iperf3   a link to the system's /usr/bin/iperf3
#   build/iperf3/releases           the versions, one a line, oldest first; written last, so that it
#                                   is there only when every release is
#   build/iperf3/unavailable        why the last fetch failed, while it stands
#
# The packages are kept in ${ORVO_IPERF3_CACHE:-$XDG_CACHE_HOME/orvo-benchmark/iperf3}, so a fresh
# clone on this machine unpacks them again without the network. Idempotent: returns at once when
# everything is in place. ORVO_DEBIAN_MIRROR names another archive.
# Exit status: 0 ready; 2 the archive could not be used: not reached, or its Release file out of
# date (nothing else changed); 1 another fault.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/lib/debian_archive.sh

# The releases, by suite, with the packages of the libraries that each one's iperf3 loads (checked
# below against what the binaries name). libgcc-s1 is loaded by glibc itself when a thread is
# cancelled, as the multi-threaded iperf3 (3.16 and later) does when a test ends.
suites=(bullseye trixie sid)
declare -A packages=(
  [bullseye]="iperf3 libiperf0 libc6 libgcc-s1 libssl1.1 libsctp1"
  [trixie]="iperf3 libiperf0 libc6 libgcc-s1 libssl3t64 libsctp1 zlib1g libzstd1"
  [sid]="iperf3 libiperf0 libc6 libgcc-s1 libssl3t64 libsctp1 zlib1g libzstd1"
)
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
out=$PWD/build/iperf3
arch=$(dpkg --print-architecture)
cache=${ORVO_IPERF3_CACHE:-${XDG_CACHE_HOME:-${HOME:?}/.cache}/orvo-benchmark/iperf3}/$arch

say() { echo "fetch_iperf3: $*" >&2; }
fail() { say "$*"; exit 1; }
# The archive could not be used: say so where the tests look, and leave the rest as it was.
unavailable() {
  say "$*"
  echo "$*" >"$out/unavailable"
  exit 2
}

mkdir -p "$out" "$cache"
exec 9>"$out/.lock"
flock -w 600 9 || fail "another fetch has held $out/.lock for ten minutes"

# What the tree below was made from; a change to any of it makes it again.
recipe="layout 1; $out; $arch; "
for suite in "${suites[@]}"; do
  recipe+="$suite: ${packages[$suite]}; "
done
recipe+="system: $(stat -L -c '%s %Y' /usr/bin/iperf3 2>/dev/null || echo none)"
ready() {
  [[ -f $out/releases && -f $out/.recipe && $(<"$out/.recipe") == "$recipe" ]] || return 1
  local version
  while read -r version; do
    [[ -x $out/$version/iperf3 ]] || return 1
  done <"$out/releases"
}
ready && exit 0
rm -f "$out/releases"
multiarch=$(gcc -print-multiarch 2>/dev/null || true)
multiarch=${multiarch:-$(uname -m)-linux-gnu}

mirror=$(debian_mirror)

# Upstream version of a package file: its version less epoch and Debian revision.
upstream_version() {
  local version
  version=$(dpkg-deb -f "$1" Version)
  version=${version#*:}
  echo "${version%-*}"
}

# --- The packages, fetched once into the cache --------------------------------------------------

# Other clones on this machine share the cache.
exec 8>"$cache/.lock"
flock -w 600 8 || fail "another fetch has held $cache/.lock for ten minutes"
missing=()
for suite in "${suites[@]}"; do
  [[ -f $cache/$suite/.complete && $(<"$cache/$suite/.complete") == "${packages[$suite]}" ]] ||
    missing+=("$suite")
done

if [[ ${#missing[@]} -gt 0 ]]; then
  [[ -f $keyring ]] || fail "$keyring is missing (package debian-archive-keyring)"
  say "fetching iperf3 of ${missing[*]} from $mirror"
  apt_dir=$(mktemp -d "$cache/apt.XXXXXX")
  trap 'rm -rf "$apt_dir"' EXIT
  private_apt_state "$apt_dir" "$arch"
  for suite in "${missing[@]}"; do
    echo "deb [signed-by=$keyring] $mirror $suite main"
  done >"$apt_dir/sources.list"

  reason=$(update_from_archive "$mirror" "$apt_dir/update.log") || unavailable "$reason"
  for suite in "${missing[@]}"; do
    rm -rf "$cache/$suite.partial"
    mkdir -p "$cache/$suite.partial"
    wanted=()
    for package in ${packages[$suite]}; do
      wanted+=("$package/$suite")
    done
    if ! (cd "$cache/$suite.partial" && apt-get -q download "${wanted[@]}") \
      >"$apt_dir/download.log" 2>&1; then
      # A package that the release no longer has is this script's fault, not the network's.
      if package_missing_from_release "$apt_dir/download.log"; then
        fail "$suite: $(first_error "$apt_dir/download.log");" \
          "the package list in scripts/fetch_iperf3.sh needs updating"
      fi
      unavailable "cannot download $suite's packages from $mirror" \
        "($(first_error "$apt_dir/download.log"))"
    fi
    echo "${packages[$suite]}" >"$cache/$suite.partial/.complete"
    rm -rf "${cache:?}/$suite"
    mv "$cache/$suite.partial" "$cache/$suite"
  done
  rm -rf "$apt_dir"
  trap - EXIT
fi
rm -f "$out/unavailable"

# --- Each release unpacked, checked and given its wrapper ----------------------------------------

versions=()
for suite in "${suites[@]}"; do
  debs=("$cache/$suite"/*.deb)
  iperf3_deb=$(ls "$cache/$suite"/iperf3_*.deb)
  version=$(upstream_version "$iperf3_deb")
  dir=$out/$version
  rm -rf "$dir" "$dir.new"
  mkdir -p "$dir.new/root" "$dir.new/loader"
  root=$dir/root
  for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$dir.new/root"
  done
  interpreter=$(readelf -l "$dir.new/root/usr/bin/iperf3" |
    sed -n 's/.*\[Requesting program interpreter: \(.*\)\]/\1/p')
  loader=$(resolve_in_root "$dir.new/root" "$interpreter") ||
    fail "$suite: the loader $interpreter is not in its packages"
  unresolved=$(unresolved_libraries "$dir.new/root" "$dir.new/root/usr/bin/iperf3" "$multiarch")
  [[ -z $unresolved ]] || fail "$suite: iperf3 needs libraries its packages lack: $unresolved"
  # The loader is run through a link named iperf3, which is what the kernel then calls the
  # process; the program's argv[0] becomes iperf3's own path.
  ln -s "../root$loader" "$dir.new/loader/iperf3"
  cat >"$dir.new/iperf3" <<EOF
#!/bin/bash
# iperf3 $version of Debian $suite, run by that release's own loader and libraries; exec keeps the
# process id. Written by scripts/fetch_iperf3.sh.
root=$root
exec -a "\$root/usr/bin/iperf3" "$dir/loader/iperf3" \\
  --library-path "\$root/usr/lib/$multiarch:\$root/lib/$multiarch" "\$root/usr/bin/iperf3" "\$@"
EOF
  chmod +x "$dir.new/iperf3"
  mv "$dir.new" "$dir"
  reported=$("$dir/iperf3" --version 2>&1 | head -n 1) || true
  [[ $reported == "iperf $version "* ]] ||
    fail "$suite: $dir/iperf3 --version says \"$reported\", not iperf $version"
  versions+=("$version")
done

# The system's own, under its version, unless a fetched release has the same.
if [[ -x /usr/bin/iperf3 ]]; then
  reported=$(/usr/bin/iperf3 --version 2>&1 | head -n 1) || true
  version=$(echo "$reported" | sed -n 's/^iperf \([0-9][0-9.]*\).*/\1/p')
  [[ -n $version ]] || fail "/usr/bin/iperf3 --version says \"$reported\""
  if [[ " ${versions[*]} " != *" $version "* ]]; then
    rm -rf "${out:?}/$version"
    mkdir -p "$out/$version"
    ln -s /usr/bin/iperf3 "$out/$version/iperf3"
    versions+=("$version")
  fi
else
  say "no /usr/bin/iperf3 (scripts/bootstrap.sh run installs it); the releases leave it out"
fi

# Folders of an earlier recipe go.
for dir in "$out"/[0-9]*; do
  [[ -d $dir && " ${versions[*]} " != *" ${dir##*/} "* ]] && rm -rf "$dir"
done
printf '%s\n' "${versions[@]}" | sort -V >"$out/releases.new"
echo "$recipe" >"$out/.recipe"
mv "$out/releases.new" "$out/releases"
say "ready in $out: $(tr '\n' ' ' <"$out/releases")"
