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
# Exit status: 0 ready; 2 the archive could not be reached (nothing else changed); 1 another fault.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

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
# The archive could not be reached: say so where the tests look, and leave the rest as it was.
unreachable() {
  say "$*"
  echo "$*" >"$out/unavailable"
  exit 2
}

# apt's first complaint in a log, on one line.
first_error() {
  { grep -m 1 '^E: ' "$1" || grep -m 1 '^W: ' "$1" || echo "E: apt failed"; } |
    cut -c4- | tr -s ' \t' ' '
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

# The URI of the Debian archive that apt uses here: the first source that serves this system's own
# release from main, in either of apt's two formats.
debian_mirror() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [[ -n $codename ]] || return 0
  local lists=() sources=() file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $file ]] && lists+=("$file")
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] && sources+=("$file")
  done
  {
    [[ ${#lists[@]} -eq 0 ]] || awk -v codename="$codename" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) != codename) next
        for (j = i + 2; j <= NF; j++) if ($j == "main") { print $i; next }
      }' "${lists[@]}"
    [[ ${#sources[@]} -eq 0 ]] || awk -v codename="$codename" '
      function has(list, word,   n, words, k) {
        n = split(list, words, /[ \t]+/)
        for (k = 1; k <= n; k++) if (words[k] == word) return 1
        return 0
      }
      function flush() {
        if (has(f["types"], "deb") && has(f["suites"], codename) && has(f["components"], "main") &&
            tolower(f["enabled"]) != "no") { split(f["uris"], uris, /[ \t]+/); print uris[1] }
        delete f
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[A-Za-z-]+:/ {
        key = tolower(substr($0, 1, index($0, ":") - 1)); value = substr($0, index($0, ":") + 1)
        gsub(/^[ \t]+|[ \t]+$/, "", value); f[key] = value
      }
      END { flush() }' "${sources[@]}"
  } | head -n 1
}
mirror=${ORVO_DEBIAN_MIRROR:-$(debian_mirror)}
mirror=${mirror:-http://deb.debian.org/debian}
mirror=${mirror%/}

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
  mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,empty,log}
  : >"$apt_dir/status"
  echo "deb [signed-by=$keyring] $mirror $suite main" >"$apt_dir/sources.list"
  # Nothing of the system's apt configuration is read but how it reaches the network and whether
  # it checks the dates of release files; its hooks (which may refresh system caches) never run.
  {
    cat <<EOF
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "/dev/null";
Dir::Etc::Parts "$apt_dir/empty";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "$apt_dir/empty";
Dir::Etc::Trusted "/dev/null";
Dir::Etc::TrustedParts "$apt_dir/empty";
Dir::State "$apt_dir";
Dir::State::Lists "$apt_dir/lists";
Dir::State::status "$apt_dir/status";
Dir::Cache "$apt_dir/cache";
Dir::Cache::srcpkgcache "";
Acquire::GzipIndexes "true";
Dir::Log "$apt_dir/log";
APT::Architecture "arm64";
APT::Architectures { "arm64"; };
APT::Sandbox::User "$(id -un)";
Acquire::Languages "none";
EOF
    apt-config dump 2>/dev/null |
      grep -E '^Acquire::(Check-(Valid-Until|Date)|Retries|ForceIPv[46]|[a-z]+::(Proxy|Timeout))' ||
      true
  } >"$apt_dir/apt.conf"
  export APT_CONFIG=$apt_dir/apt.conf

  apt-get -q --error-on=any update >"$apt_dir/update.log" 2>&1 ||
    unreachable "cannot reach the Debian archive at $mirror ($(first_error "$apt_dir/update.log"))"
  rm -rf "$cache/$suite.partial"
  mkdir -p "$cache/$suite.partial"
  wanted=()
  for package in $wanted_packages; do
    wanted+=("$package/$suite")
  done
  if ! (cd "$cache/$suite.partial" && apt-get -q download "${wanted[@]}") \
    >"$apt_dir/download.log" 2>&1; then
    # A package that the release no longer has is this script's fault, not the network's.
    if grep -qE "^E: (Unable to locate|Can't select|Package .* has no installation candidate)" \
      "$apt_dir/download.log"; then
      fail "$(first_error "$apt_dir/download.log");" \
        "the package lists in scripts/fetch_arm64_sysroot.sh need updating"
    fi
    unreachable "cannot download $suite's arm64 packages from $mirror" \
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

# The path that a path inside a root resolves to, following links as they would resolve were the
# root "/", and the merged /usr (/lib is /usr/lib).
resolve_in_root() {
  local root=$1 path=$2 target hops=0
  [[ -e $root$path || -L $root$path ]] || path=/usr$path
  while [[ -L $root$path ]]; do
    ((++hops < 40)) || return 1
    target=$(readlink "$root$path")
    if [[ $target == /* ]]; then path=$target; else path=$(dirname "$path")/$target; fi
    path=$(realpath -m -s "$path")
    [[ -e $root$path || -L $root$path ]] || path=/usr$path
  done
  [[ -f $root$path ]] && echo "$path"
}

# Every library the binary loads, found in the root's library folders, or a line naming what is not.
unresolved_libraries() {
  local root=$1 todo=("$2") seen=" " file name dir found
  while [[ ${#todo[@]} -gt 0 ]]; do
    file=${todo[0]}
    todo=("${todo[@]:1}")
    for name in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [[ $seen == *" $name "* ]] && continue
      seen+="$name "
      found=
      for dir in "$root/usr/lib/$multiarch" "$root/lib/$multiarch"; do
        [[ -e $dir/$name ]] && { found=$dir/$name; break; }
      done
      if [[ -n $found ]]; then todo+=("$found"); else echo "$name (needed by ${file#"$root"/})"; fi
    done
  done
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
unresolved=$(unresolved_libraries "$out/iperf3.new/root" "$binary")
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
