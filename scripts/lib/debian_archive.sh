# Sourced, not run: what the scripts that take Debian packages from the archive without installing
# them share (scripts/fetch_iperf3.sh, scripts/fetch_arm64_sysroot.sh, tests/release/debian_root.sh).

# apt's first complaint in a log, on one line.
first_error() {
  { grep -m 1 '^E: ' "$1" || grep -m 1 '^W: ' "$1" || echo "E: apt failed"; } |
    cut -c4- | tr -s ' \t' ' '
}

# Runs apt-get update over the private apt state (private_apt_state) for the archive MIRROR, with
# apt's output in LOG. On failure prints why, on one line, and returns 1: the archive answered but
# apt refuses its Release file for its dates (expired, as a snapshot's are once their week is over,
# or not valid yet), or it could not be reached.
update_from_archive() {
  local mirror=$1 log=$2 line
  apt-get -q --error-on=any update >"$log" 2>&1 && return 0
  if line=$(grep -m 1 -E '^E: Release file for .* is expired' "$log"); then
    echo "the archive's Release file has expired (${line#E: }); Acquire::Check-Valid-Until" \
      "\"false\" in apt's configuration accepts it, or ORVO_DEBIAN_MIRROR can name a current archive"
  elif line=$(grep -m 1 -E '^E: Release file for .* is not valid yet' "$log"); then
    echo "the archive's Release file is not valid yet (${line#E: }); is this machine's clock right?"
  else
    echo "cannot reach the Debian archive at $mirror ($(first_error "$log"))"
  fi
  return 1
}

# The URI of the Debian archive to fetch from, without a trailing slash: ORVO_DEBIAN_MIRROR, else
# the first source of apt's here that serves this system's own release from main, in either of
# apt's two formats, else Debian's own.
debian_mirror() {
  local mirror=${ORVO_DEBIAN_MIRROR:-$(apt_source_of_this_release)}
  mirror=${mirror:-http://deb.debian.org/debian}
  echo "${mirror%/}"
}

apt_source_of_this_release() {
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

# Makes the empty folder DIR an apt state of its own for packages of ARCH, with the sources list
# DIR/sources.list (the caller writes it), and points APT_CONFIG at it. Nothing of the system's apt
# configuration is read but how it reaches the network and whether it checks the dates of release
# files; its hooks (which may refresh system caches) never run.
private_apt_state() {
  local dir=$1 arch=$2
  mkdir -p "$dir"/{lists/partial,cache/archives/partial,empty,log}
  : >"$dir/status"
  {
    cat <<EOF
Dir::Etc::SourceList "$dir/sources.list";
Dir::Etc::SourceParts "/dev/null";
Dir::Etc::Parts "$dir/empty";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "$dir/empty";
Dir::Etc::Trusted "/dev/null";
Dir::Etc::TrustedParts "$dir/empty";
Dir::State "$dir";
Dir::State::Lists "$dir/lists";
Dir::State::status "$dir/status";
Dir::Cache "$dir/cache";
Dir::Cache::srcpkgcache "";
Acquire::GzipIndexes "true";
Dir::Log "$dir/log";
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
APT::Sandbox::User "$(id -un)";
Acquire::Languages "none";
EOF
    apt-config dump 2>/dev/null |
      grep -E '^Acquire::(Check-(Valid-Until|Date)|Retries|ForceIPv[46]|[a-z]+::(Proxy|Timeout))' ||
      true
  } >"$dir/apt.conf"
  export APT_CONFIG=$dir/apt.conf
}

# Whether apt's download log says that a package is not in the release at all (a fault of the
# script's package list) rather than that the archive could not be reached.
package_missing_from_release() {
  grep -qE "^E: (Unable to locate|Can't select|Package .* has no installation candidate)" "$1"
}

# The path that a path inside ROOT resolves to, following links as they would resolve were ROOT
# "/", and the merged /usr of newer releases (/lib64 is /usr/lib64 there).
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

# Every library that BINARY loads, found in ROOT's library folders for MULTIARCH, or a line naming
# what is not.
unresolved_libraries() {
  local root=$1 todo=("$2") multiarch=$3 seen=" " file name dir found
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
