#!/usr/bin/env bash
# Checks the packages that scripts/release.sh made in build/release/, one check per run:
#   contents   SHA256SUMS; each package's fields, files and dependencies; the same programs
#              (orvo-benchmark, orvo-mesh) in the three packages of an architecture, built for that
#              architecture, static; the same manual pages and completions in all six
#   lintian    lintian finds no error and no warning in either Debian package
#   rpm        each RPM package installs into a scratch root with rpm, its files verify and its
#              programs run (the arm64 ones through qemu-aarch64-static)
#   debian11   the amd64 Debian package installs with apt in a Debian 11 root (tests/release/
#              debian_root.sh), with bullseye's own iperf3 3.9; a server and a client run there,
#              chrooted, on loopback, orvo-mesh shows its help, and man finds both pages
# What a check needs and cannot have (the packages, root, a tool, the Debian archive) skips it with
# the reason, unless ORVO_REQUIRE_RELEASE_TESTS=1 (CI) makes that a failure.
# Usage: release_test.sh CHECK SOURCE_DIR VERSION
set -euo pipefail
check=$1 source=$2 version=$3
release=$source/build/release
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")

fail() { echo "FAIL: $*" >&2; exit 1; }
unavailable() {
  if [[ ${ORVO_REQUIRE_RELEASE_TESTS:-0} == 1 ]]; then
    fail "$* (ORVO_REQUIRE_RELEASE_TESTS=1)"
  fi
  echo "SKIP: $*"
  exit 77
}
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || unavailable "$tool is missing (scripts/bootstrap.sh release cross)"
  done
}

# The release: its programs; Debian name, RPM name and ELF machine of each architecture.
programs=(orvo-benchmark orvo-mesh)
arches=(amd64 arm64)
declare -A rpm_arch=([amd64]=x86_64 [arm64]=aarch64)
declare -A elf_machine=([amd64]="Advanced Micro Devices X86-64" [arm64]=AArch64)
deb() { echo "$release/orvo-benchmark_$version-1_$1.deb"; }
rpm_file() { echo "$release/orvo-benchmark-$version-1.${rpm_arch[$1]}.rpm"; }
tarball() { echo "$release/orvo-benchmark-$version-linux-$1.tar.gz"; }
for arch in "${arches[@]}"; do
  for file in "$(deb "$arch")" "$(rpm_file "$arch")" "$(tarball "$arch")"; do
    [[ -f $file ]] || unavailable "$file is missing: bash scripts/release.sh makes the release"
  done
done

work=$(mktemp -d)
cleanup_work() { rm -rf --one-file-system "$work"; }
trap cleanup_work EXIT
trap 'exit 1' INT TERM HUP

# Runs the program at $1 (an arm64 one through qemu) with the remaining arguments.
run_program() {
  local program=$1
  shift
  if [[ $(readelf -h "$program" | sed -n 's/^ *Machine: *//p') == AArch64 ]]; then
    qemu-aarch64-static "$program" "$@"
  else
    "$program" "$@"
  fi
}

# The manual pages and completions of every program, as paths under share/ (the zsh one where the
# tarball and the RPM package put it), one a line.
shared_files() {
  local name
  for name in "${programs[@]}"; do
    printf '%s\n' "man/man1/$name.1.gz" "bash-completion/completions/$name" \
      "zsh/site-functions/_$name" "fish/vendor_completions.d/$name.fish"
  done
}

# The files (and links) under a folder, as absolute paths below it, sorted.
files_under() {
  (cd "$1" && find . \( -type f -o -type l \) -printf '/%P\n' | LC_ALL=C sort)
}

check_contents() {
  need_tools dpkg-deb rpm rpm2archive readelf sha256sum
  local listed
  listed=$(find "$release" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort | tr '\n' ' ')
  local expected_listed
  expected_listed=$(for arch in "${arches[@]}"; do
    basename "$(deb "$arch")"; basename "$(rpm_file "$arch")"; basename "$(tarball "$arch")"
  done | { cat; echo SHA256SUMS; } | LC_ALL=C sort | tr '\n' ' ')
  [[ $listed == "$expected_listed" ]] || fail "build/release holds $listed, not $expected_listed"
  local summed
  summed=$({ awk '{ print $2 }' "$release/SHA256SUMS"; echo SHA256SUMS; } | LC_ALL=C sort |
    tr '\n' ' ')
  [[ $summed == "$expected_listed" ]] || fail "SHA256SUMS covers ${summed% SHA256SUMS }"
  (cd "$release" && sha256sum --quiet -c SHA256SUMS) || fail "sha256sum -c SHA256SUMS fails"

  local shared_digests=""
  for arch in "${arches[@]}"; do
    check_deb "$arch"
    check_rpm_package "$arch"
    check_tarball "$arch"
    # Each program the same in the three packages, for this architecture, needing no shared
    # object.
    local name program machine
    for name in "${programs[@]}"; do
      program=$work/$arch/deb/usr/bin/$name
      cmp -s "$program" "$work/$arch/rpm/usr/bin/$name" ||
        fail "$arch: the RPM package's $name differs from the Debian package's"
      cmp -s "$program" "$work/$arch/tar/bin/$name" ||
        fail "$arch: the tarball's $name differs from the Debian package's"
      machine=$(readelf -h "$program" | sed -n 's/^ *Machine: *//p')
      [[ $machine == "${elf_machine[$arch]}" ]] || fail "$arch: $name is built for $machine"
      ! readelf -d "$program" | grep -q '(NEEDED)' ||
        fail "$arch: $name needs shared objects: $(readelf -d "$program" | grep '(NEEDED)')"
      ! readelf -l "$program" | grep -q 'INTERP' || fail "$arch: $name asks for a loader"
    done
    # The same manual pages and completions everywhere, and not empty.
    local digests file
    digests=$(cd "$work/$arch/tar/share" && sha256sum $(shared_files))
    for file in $(shared_files); do
      [[ -s $work/$arch/tar/share/$file ]] || fail "$arch: share/$file is empty"
    done
    (cd "$work/$arch/deb/usr/share" && shared_files | sed 's|zsh/site-functions|zsh/vendor-completions|' |
      xargs sha256sum | sed 's|vendor-completions|site-functions|') |
      cmp -s - <(echo "$digests") ||
      fail "$arch: the Debian package's manual pages or completions differ from the tarball's"
    (cd "$work/$arch/rpm/usr/share" && sha256sum $(shared_files)) | cmp -s - <(echo "$digests") ||
      fail "$arch: the RPM package's manual pages or completions differ from the tarball's"
    if [[ -n $shared_digests && $digests != "$shared_digests" ]]; then
      fail "the manual pages or completions differ between the architectures"
    fi
    shared_digests=$digests
  done
  cmp -s "$work/amd64/deb/usr/share/doc/orvo-benchmark/copyright" \
    "$work/arm64/deb/usr/share/doc/orvo-benchmark/copyright" ||
    fail "the copyright files of the two Debian packages differ"
  echo "build/release: SHA256SUMS and the six packages check"
}

check_deb() {
  local arch=$1 package
  package=$(deb "$arch")
  field() { dpkg-deb -f "$package" "$1"; }
  local name expected
  for name in Package Version Architecture Depends Recommends Suggests; do
    case $name in
      Package) expected=orvo-benchmark ;;
      Version) expected=$version-1 ;;
      Architecture) expected=$arch ;;
      Depends) expected=iperf3 ;;
      Recommends) expected=bash-completion ;;
      Suggests) expected=slurm-client ;;
    esac
    [[ $(field $name) == "$expected" ]] || fail "$(basename "$package"): $name: $(field $name)"
  done
  mkdir -p "$work/$arch/deb"
  dpkg-deb -x "$package" "$work/$arch/deb"
  local files expected_files
  files=$(files_under "$work/$arch/deb")
  expected_files=$(<"$here/../package/deb_files.txt")
  [[ $files == "$expected_files" ]] || fail "$(basename "$package") holds"$'\n'"$files"
  # A machine-readable copyright file naming the licence, and the changelog of this version.
  local doc=$work/$arch/deb/usr/share/doc/orvo-benchmark
  [[ $(head -n 1 "$doc/copyright") == \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
    fail "$(basename "$package"): the copyright file is not machine-readable"
  grep -qx 'License: Apache-2.0' "$doc/copyright" ||
    fail "$(basename "$package"): the copyright file names no Apache-2.0"
  [[ $(zcat "$doc/changelog.Debian.gz" | head -n 1) == "orvo-benchmark ($version-1) "* ]] ||
    fail "$(basename "$package"): the changelog begins with $(zcat "$doc/changelog.Debian.gz" | head -n 1)"
}

check_rpm_package() {
  local arch=$1 package
  package=$(rpm_file "$arch")
  local query
  query=$(rpm -qp --qf '%{NAME} %{VERSION}-%{RELEASE} %{ARCH} %{LICENSE}' "$package" 2>/dev/null)
  [[ $query == "orvo-benchmark $version-1 ${rpm_arch[$arch]} Apache-2.0" ]] ||
    fail "$(basename "$package"): name, version, architecture, licence: $query"
  # iperf3, and nothing of the C library: only rpm's own features of the package format besides.
  local requires
  requires=$(rpm -qp --requires "$package" 2>/dev/null | grep -v '^rpmlib(' | tr '\n' ' ')
  [[ $requires == "iperf3 " ]] || fail "$(basename "$package") requires $requires"
  local suggests
  suggests=$(rpm -qp --suggests "$package" 2>/dev/null | tr '\n' ' ')
  [[ $suggests == "slurm " ]] || fail "$(basename "$package") suggests $suggests"
  local license_flags
  license_flags=$(rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$package" 2>/dev/null |
    awk '$2 == "/usr/share/licenses/orvo-benchmark/LICENSE" { print $1 }')
  [[ $license_flags == *l* ]] || fail "$(basename "$package"): LICENSE is not marked as a licence"
  mkdir -p "$work/$arch/rpm"
  rpm2archive - <"$package" | tar -xz -C "$work/$arch/rpm"
  local files expected_files
  # rpmbuild adds a link named by the program's build ID, as in every RHEL package.
  files=$(files_under "$work/$arch/rpm" | grep -vxE '/usr/lib/\.build-id/[0-9a-f]{2}/[0-9a-f]{38}')
  expected_files="/usr/bin/orvo-benchmark
/usr/bin/orvo-mesh
/usr/share/bash-completion/completions/orvo-benchmark
/usr/share/bash-completion/completions/orvo-mesh
/usr/share/fish/vendor_completions.d/orvo-benchmark.fish
/usr/share/fish/vendor_completions.d/orvo-mesh.fish
/usr/share/licenses/orvo-benchmark/LICENSE
/usr/share/man/man1/orvo-benchmark.1.gz
/usr/share/man/man1/orvo-mesh.1.gz
/usr/share/zsh/site-functions/_orvo-benchmark
/usr/share/zsh/site-functions/_orvo-mesh"
  [[ $files == "$expected_files" ]] || fail "$(basename "$package") holds"$'\n'"$files"
  cmp -s "$work/$arch/rpm/usr/share/licenses/orvo-benchmark/LICENSE" "$source/LICENSE" ||
    fail "$(basename "$package"): its LICENSE is not the repository's"
}

check_tarball() {
  local arch=$1 package top
  package=$(tarball "$arch")
  top=orvo-benchmark-$version-linux-$arch
  local outside
  outside=$(tar -tzf "$package" | grep -v "^$top/" || true)
  [[ -z $outside ]] || fail "$(basename "$package") holds entries outside $top/: $outside"
  mkdir -p "$work/$arch/tar"
  tar -xzf "$package" -C "$work/$arch/tar" --strip-components 1
  local files expected_files
  files=$(files_under "$work/$arch/tar")
  expected_files="/LICENSE
/README.md
/bin/orvo-benchmark
/bin/orvo-mesh
/share/bash-completion/completions/orvo-benchmark
/share/bash-completion/completions/orvo-mesh
/share/fish/vendor_completions.d/orvo-benchmark.fish
/share/fish/vendor_completions.d/orvo-mesh.fish
/share/man/man1/orvo-benchmark.1.gz
/share/man/man1/orvo-mesh.1.gz
/share/zsh/site-functions/_orvo-benchmark
/share/zsh/site-functions/_orvo-mesh"
  [[ $files == "$expected_files" ]] || fail "$(basename "$package") holds"$'\n'"$files"
  local name
  for name in "${programs[@]}"; do
    [[ -x $work/$arch/tar/bin/$name ]] ||
      fail "$(basename "$package"): bin/$name is not executable"
  done
  cmp -s "$work/$arch/tar/LICENSE" "$source/LICENSE" ||
    fail "$(basename "$package"): its LICENSE is not the repository's"
  cmp -s "$work/$arch/tar/README.md" "$source/README.md" ||
    fail "$(basename "$package"): its README.md is not the repository's"
}

check_lintian() {
  need_tools lintian
  local arch package status
  for arch in "${arches[@]}"; do
    package=$(deb "$arch")
    status=0
    lintian --fail-on error,warning "$package" >"$work/lintian.log" 2>&1 || status=$?
    grep -v '^running with root privileges' "$work/lintian.log" || true
    [[ $status -eq 0 ]] || fail "lintian finds errors or warnings in $(basename "$package")"
    echo "$(basename "$package"): lintian finds no error and no warning"
  done
}

check_rpm() {
  need_tools rpm readelf qemu-aarch64-static
  local arch package root expected foreign
  for arch in "${arches[@]}"; do
    package=$(rpm_file "$arch")
    root=$work/$arch-root
    mkdir -p "$root"
    rpm --root "$root" --initdb
    # rpm installs a package of another architecture only when told to.
    foreign=()
    [[ ${rpm_arch[$arch]} == "$(uname -m)" ]] || foreign=(--ignorearch)
    rpm --root "$root" -i --nodeps "${foreign[@]}" "$package" >"$work/rpm.log" 2>&1 ||
      { cat "$work/rpm.log" >&2; fail "rpm -i of $(basename "$package") failed"; }
    [[ $(rpm --root "$root" -q orvo-benchmark) == "orvo-benchmark-$version-1.${rpm_arch[$arch]}" ]] ||
      fail "rpm does not know orvo-benchmark as installed from $(basename "$package")"
    # Every file where the package put it, with its size, digest and mode.
    rpm --root "$root" -V --nodeps orvo-benchmark || fail "rpm -V orvo-benchmark finds the above"
    for expected in /usr/bin/orvo-benchmark /usr/bin/orvo-mesh $(shared_files | sed 's|^|/usr/share/|') \
      /usr/share/licenses/orvo-benchmark/LICENSE; do
      [[ -f $root$expected ]] || fail "$(basename "$package"): $expected is not installed"
    done
    local name golden
    for name in "${programs[@]}"; do
      golden=$source/tests/golden/root_help.txt
      [[ $name == orvo-benchmark ]] || golden=$source/tests/golden/mesh_root_help.txt
      run_program "$root/usr/bin/$name" --help >"$work/help.out" ||
        fail "$(basename "$package"): $name --help failed"
      cmp -s "$work/help.out" "$golden" ||
        fail "$(basename "$package"): $name --help printed"$'\n'"$(cat "$work/help.out")"
    done
    echo "$(basename "$package"): installed with rpm into a scratch root; its files verify and it runs"
  done
}

# --- debian11 ------------------------------------------------------------------------------------

# Processes whose root is the Debian root: what runs in it.
in_root() {
  local dir
  for dir in /proc/[0-9]*; do
    [[ $(readlink "$dir/root" 2>/dev/null) == "$root" ]] && echo "${dir#/proc/}"
  done
  return 0
}

# A command in the root with the environment of a fresh login, not this one's: chroot execs it, so
# a command started in the background with "${chroot_run[@]}" has the pid that $! gives.
set_chroot_run() {
  chroot_run=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
    DEBIAN_FRONTEND=noninteractive)
  local name
  for name in ORVO_TEST_RUN http_proxy https_proxy; do
    [[ -z ${!name:-} ]] || chroot_run+=("$name=${!name}")
  done
  chroot_run+=(chroot "$root")
}
in_chroot() { "${chroot_run[@]}" "$@"; }

check_debian11() {
  [[ $(id -u) -eq 0 ]] || unavailable "a chroot and its mounts need root"
  need_tools debootstrap chroot unshare mount umount flock
  [[ $(dpkg --print-architecture) == amd64 ]] ||
    unavailable "the Debian 11 root runs the amd64 package natively, and this machine is not amd64"
  # In a mount namespace of its own, so that the mounts below go with this test however it ends;
  # it unmounts them itself all the same.
  if [[ ${ORVO_RELEASE_TEST_NAMESPACE:-} != "$$" ]]; then
    cleanup_work
    trap - EXIT
    exec unshare --mount --propagation private \
      env ORVO_RELEASE_TEST_NAMESPACE=$$ bash "${BASH_SOURCE[0]}" "$check" "$source" "$version"
  fi
  local suite=bullseye
  local status=0 tarball
  tarball=$(bash "$here/debian_root.sh" "$suite" 2>"$work/debian_root.log") || status=$?
  [[ $status -ne 2 ]] || unavailable "no Debian 11 root: $(tail -n 1 "$work/debian_root.log")"
  [[ $status -eq 0 ]] || { cat "$work/debian_root.log" >&2; fail "debian_root.sh $suite failed"; }
  local cache archives
  cache=$(dirname "$tarball")
  archives=$cache/$(basename "$tarball" .tar.gz)-archives
  mkdir -p "$archives/partial"

  root=$work/root
  set_chroot_run
  mounted=()
  server_pid=
  trap cleanup_debian11 EXIT
  mkdir "$root"
  tar --numeric-owner -xzf "$tarball" -C "$root"
  mount_in_root proc /proc -t proc proc
  mount_in_root dev /dev --bind /dev
  # The packages apt downloads are kept for the next run.
  mount_in_root archives /var/cache/apt/archives --bind "$archives"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  apt-config dump 2>/dev/null | grep -E '^Acquire::([a-z]+::)?(Proxy|Timeout)' \
    >"$root/etc/apt/apt.conf.d/90this-machine" || true

  install_package "$(deb amd64)"
  local iperf3_version
  iperf3_version=$(in_chroot dpkg-query -W -f='${Version}' iperf3)
  [[ $iperf3_version == 3.9-* ]] || fail "apt installed iperf3 $iperf3_version, not bullseye's 3.9"
  [[ $(in_chroot dpkg-query -W -f='${Version}' orvo-benchmark) == "$version-1" ]] ||
    fail "dpkg does not know orvo-benchmark $version-1 as installed"
  in_chroot orvo-benchmark --help | cmp -s - "$source/tests/golden/root_help.txt" ||
    fail "orvo-benchmark --help in the root differs from tests/golden/root_help.txt"
  in_chroot orvo-mesh --help | cmp -s - "$source/tests/golden/mesh_root_help.txt" ||
    fail "orvo-mesh --help in the root differs from tests/golden/mesh_root_help.txt"
  local manual name
  for name in "${programs[@]}"; do
    manual=$(in_chroot man -w "$name") || fail "man -w $name finds no page"
    [[ $manual == "/usr/share/man/man1/$name.1.gz" ]] || fail "man -w $name finds $manual"
  done

  serve_and_measure
  echo "$(basename "$(deb amd64)") installed in Debian 11 with iperf3 $iperf3_version;" \
    "server and client ran there, orvo-mesh shows its help, and man finds both pages"
}

# Mounts (mount's arguments after $2) on the root's $2, remembered for the cleanup.
mount_in_root() {
  local name=$1 target=$root$2
  shift 2
  mount "$@" "$target" || fail "cannot mount $name on $target"
  mounted+=("$target")
}

cleanup_debian11() {
  if [[ -n ${server_pid:-} ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  local pid
  for pid in $(in_root); do
    kill -KILL "$pid" 2>/dev/null || true
  done
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" ||
      echo "release_test: cannot unmount ${mounted[i]}" >&2
  done
  if grep -qF " $work/" /proc/self/mountinfo; then
    echo "release_test: $work is left as it is: something is still mounted in it" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}

# apt-get install ./PACKAGE in the root, as an operator would; its dependencies come from the
# Debian archive. The root's package lists are those of its making, which a new point release of
# the suite can outdate: apt's lists are then brought up to date once.
install_package() {
  local package=$1 name
  name=$(basename "$package")
  cp "$package" "$root/tmp/$name"
  exec 8>"$cache/.archives.lock"
  flock -w 300 8 || fail "another run has held $cache/.archives.lock for five minutes"
  chroot "$root" chown _apt:root /var/cache/apt/archives/partial
  local attempt
  for attempt in 1 2; do
    if in_chroot sh -c "cd /tmp && apt-get install -y -q ./$name" >"$work/apt.log" 2>&1; then
      exec 8>&-
      return 0
    fi
    grep -qE '^(E|W): (Failed to fetch|Unable to fetch)' "$work/apt.log" || break
    [[ $attempt -eq 1 ]] || break
    in_chroot apt-get update -q >"$work/update.log" 2>&1 ||
      unavailable "the Debian archive cannot be reached from the root:" \
        "$(grep -m 1 -E '^(E|W): ' "$work/update.log")"
  done
  if grep -qE '^(E|W): (Failed to fetch|Unable to fetch)' "$work/apt.log"; then
    unavailable "the Debian archive cannot be reached from the root:" \
      "$(grep -m 1 -E '^(E|W): ' "$work/apt.log")"
  fi
  cat "$work/apt.log" >&2
  fail "apt-get install ./$name failed in the Debian 11 root"
}

# The server on a free port and a client against it, both in the root: the port, a result on
# each side, the client's status 0, the server's 1 after SIGTERM, and nothing left running.
serve_and_measure() {
  local number='[0-9]+\.[0-9]{2}'
  local bandwidth="Bandwidth:
   Min/Avg/Max: $number/$number/$number [MG]bps
   Stdev: $number [MG]bps
"
  local latency="Latency \(approx\.\):
   Min/Avg/Max: $number/$number/$number ms
   Jitter: $number ms
"
  "${chroot_run[@]}" orvo-benchmark network server >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  local port="" tries
  for ((tries = 0; tries < 100; tries++)); do
    port=$(grep -oE '^[0-9]+' "$work/server.out" || true)
    [[ -n $port ]] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n $port ]] || fail "the server announced no port in 10 s; its output:" \
    "$(cat "$work/server.out")"$'\n'"$(cat "$work/server.err")"

  local client_status=0
  in_chroot orvo-benchmark network client --host 127.0.0.1 --port "$port" --duration 1 \
    >"$work/client.out" 2>"$work/client.err" || client_status=$?
  [[ $client_status -eq 0 ]] ||
    fail "the client ended with status $client_status:"$'\n'"$(cat "$work/client.err")"
  [[ $(<"$work/client.err") == "Network benchmark results for 127.0.0.1:$port" ]] ||
    fail "the client's standard error:"$'\n'"$(cat "$work/client.err")"
  local client_out
  client_out=$(cat "$work/client.out"; echo .)
  [[ ${client_out%.} =~ ^$bandwidth$ ]] ||
    fail "the client's result:"$'\n'"$(cat "$work/client.out")"

  # The server prints its side of the test once iperf3's report of it is complete.
  local server_out
  for ((tries = 0; tries < 100; tries++)); do
    grep -q 'Jitter: .* ms$' "$work/server.out" && break
    sleep 0.1
  done
  server_out=$(cat "$work/server.out"; echo .)
  [[ ${server_out%.} =~ ^$port$bandwidth$latency$ ]] ||
    fail "the server's output:"$'\n'"$(cat "$work/server.out")"

  kill -TERM "$server_pid"
  local server_status=0
  wait "$server_pid" || server_status=$?
  server_pid=
  [[ $server_status -eq 1 ]] || fail "the server ended with status $server_status after SIGTERM"
  # iperf3 3.9 lacks --idle-timeout; the server says so once, and nothing else goes wrong.
  local warning="Warning: this iperf3 has no --idle-timeout: a test whose client vanishes can keep"
  warning+=" this server busy"
  [[ $(<"$work/server.err") == "$warning" ]] ||
    fail "the server's standard error:"$'\n'"$(cat "$work/server.err")"
  local left=""
  for ((tries = 0; tries < 50; tries++)); do
    left=$(in_root)
    [[ -z $left ]] && break
    sleep 0.1
  done
  [[ -z $left ]] || fail "still running in the root after the server ended:" \
    "$(ps -o pid,args -p "$(echo "$left" | paste -s -d ,)")"
}

case $check in
  contents) check_contents ;;
  lintian) check_lintian ;;
  rpm) check_rpm ;;
  debian11) check_debian11 ;;
  *) fail "no check $check (contents, lintian, rpm, debian11)" ;;
esac
