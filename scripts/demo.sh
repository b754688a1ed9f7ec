#!/usr/bin/env bash
# The main job on one machine: sets it up, builds, starts a server on a free loopback port, runs a
# client against it, shows what both printed and stops the server.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/bootstrap.sh run build
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target orvo-benchmark >/dev/null
tool=build/default/src/orvo-benchmark

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The server writes its port first, without a line break; results follow as tests end.
"$tool" network server >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  port=$(grep -o '^[0-9]*' "$work/server.out" || true)
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "${port:-}" ]] || { echo "the server did not announce a port" >&2; cat "$work/server.err" >&2; exit 1; }

echo "== server listening on port $port (it prints the port without a line break, so that a reader"
echo "   can take it the moment it appears; its results follow right after the digits)"
echo "== client: $tool network client --host 127.0.0.1 --port $port --duration 2"
"$tool" network client --host 127.0.0.1 --port "$port" --duration 2
echo "== client, JSON form"
"$tool" network client --host 127.0.0.1 --port "$port" --duration 2 --json
sleep 0.5
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=
echo "== what the server printed: the port, with no line break after it, then one result per test:"
cat "$work/server.out"
echo
