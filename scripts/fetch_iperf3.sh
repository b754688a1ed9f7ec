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
# Exit status: 0 ready; 2 the archive could not be reached (nothing else changed); 1 another fault.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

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
  mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,empty,log}
  : >"$apt_dir/status"
  for suite in "${missing[@]}"; do
    echo "deb [signed-by=$keyring] $mirror $suite main"
  done >"$apt_dir/sources.list"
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
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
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
      if grep -qE "^E: (Unable to locate|Can't select|Package .* has no installation candidate)" \
        "$apt_dir/download.log"; then
        fail "$suite: $(first_error "$apt_dir/download.log");" \
          "the package list in scripts/fetch_iperf3.sh needs updating"
      fi
      unreachable "cannot download $suite's packages from $mirror" \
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

# The path that a path inside a release's root resolves to, following links as they would resolve
# were the root "/", and the merged /usr of newer releases (/lib64 is /usr/lib64 there).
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
  unresolved=$(unresolved_libraries "$dir.new/root" "$dir.new/root/usr/bin/iperf3")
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
