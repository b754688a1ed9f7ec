#!/usr/bin/env bash
# update_from_archive (scripts/lib/debian_archive.sh), the step of the fetch scripts that reads the
# archive's indexes, against a Debian archive of this test's own on disk, signed with a key of its
# own: a Release file of today's dates is read; an expired one, and one not valid yet, are each
# said to be so; an archive that is not there is said to be unreachable. apt itself judges the
# dates, as it does for the real archive; the machine's apt configuration may skip that check, so
# the test turns it on.
#   debian_archive_test.sh SOURCE_DIR      exit status 0 passed, 1 failed, 77 skipped
set -uo pipefail
source "$1/scripts/lib/debian_archive.sh"
for program in gpg gpgv apt-get; do
  command -v "$program" >/dev/null || { echo "skipped: no $program" >&2; exit 77; }
done
work=$(mktemp -d)
trap 'gpgconf --homedir "$work/gnupg" --kill all 2>/dev/null; rm -rf "$work"' EXIT
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --pinentry-mode loopback --passphrase '' \
  --quick-gen-key "orvo test archive <archive@example.invalid>" ed25519 sign never 2>/dev/null ||
  { echo "gpg could not make a key" >&2; exit 1; }
gpg --batch --export >"$work/key.gpg"
archive=$work/archive
mkdir -p "$archive/dists/bookworm/main/binary-amd64"
: >"$archive/dists/bookworm/main/binary-amd64/Packages"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Signs a Release of the dates DATE and VALID_UNTIL (as `date -d` reads them) as the InRelease.
publish() {
  local empty_sha
  empty_sha=$(sha256sum </dev/null | cut -d ' ' -f 1)
  {
    echo "Origin: Test"
    echo "Suite: bookworm"
    echo "Codename: bookworm"
    echo "Date: $(LC_ALL=C date -u -d "$1" '+%a, %d %b %Y %H:%M:%S UTC')"
    echo "Valid-Until: $(LC_ALL=C date -u -d "$2" '+%a, %d %b %Y %H:%M:%S UTC')"
    echo "Architectures: amd64"
    echo "Components: main"
    echo "SHA256:"
    echo " $empty_sha 0 main/binary-amd64/Packages"
  } >"$work/Release"
  gpg --batch --yes --clearsign -o "$archive/dists/bookworm/InRelease" "$work/Release"
}

# update_from_archive over a fresh private state for MIRROR; prints its status and its reason.
update() {
  local mirror=$1 state
  state=$(mktemp -d "$work/state.XXXXXX")
  private_apt_state "$state" amd64
  printf 'Acquire::Check-Valid-Until "true";\nAcquire::Check-Date "true";\n' >>"$APT_CONFIG"
  echo "deb [signed-by=$work/key.gpg] $mirror bookworm main" >"$state/sources.list"
  local reason status=0
  reason=$(update_from_archive "$mirror" "$state/update.log") || status=$?
  echo "$status $reason"
}

# Each case: the Release's date and end of validity, then how the outcome must begin.
cases=(
  "1 day ago|6 days|0 "
  "20 days ago|13 days ago|1 the archive's Release file has expired (Release file for file:"
  "10 days|20 days|1 the archive's Release file is not valid yet (Release file for file:"
)
for case in "${cases[@]}"; do
  IFS='|' read -r date valid_until expected <<<"$case"
  publish "$date" "$valid_until"
  outcome=$(update "file:$archive")
  [[ $outcome == "$expected"* ]] ||
    fail "Date $date, Valid-Until $valid_until: got \"$outcome\", expected \"$expected...\""
done

outcome=$(update "file:$work/no-archive")
[[ $outcome == "1 cannot reach the Debian archive at file:$work/no-archive ("* ]] ||
  fail "an archive that is not there: got \"$outcome\""

[[ $failures -eq 0 ]] && echo "passed"
exit $((failures > 0))
