#!/usr/bin/env bash
# Save-to-server benchmark: a 10 MiB file being edited, one 64 KiB block
# rewritten in place, timed from the editor's write to the server's new
# version through the agent's save watcher (2 s debounce), save handler and
# block-delta upload, on loopback. Next to it, in the same run, the peers
# doing the same work without the agent: curl sending the whole file to the
# same server, and rdiff computing the delta of the same change. Each figure
# on one core (taskset -c 0) and on all cores. Prints figures; it passes or
# fails nothing (the target: at most the debounce plus 0.3 s).
#
#   bench/run-save.sh [BUILD_DIR]     (default: build/release)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/release}"
bin="$build/bench/bench_save"
rounds="${KV_BENCH_ROUNDS:-5}"
[ -x "$bin" ] || { echo "missing $bin: build the target bench_save first" >&2; exit 2; }
for tool in curl rdiff taskset; do command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }; done

work="$(mktemp -d "${TMPDIR:-/tmp}/kv-save.XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((10 * 1048576)) /dev/urandom > "$work/v1.bin"
cp "$work/v1.bin" "$work/v2.bin"
head -c 65536 /dev/urandom | dd of="$work/v2.bin" bs=65536 seek=77 conv=notrunc status=none

agent() {  # CPUS
  local pin=()
  [ "$1" = one ] && pin=(taskset -c 0)
  "${pin[@]}" "$bin" "$rounds" 10 2>/dev/null > "$work/agent-$1.out"
  awk '$1 == "median" { print $2 }' "$work/agent-$1.out"
}
best() { sort -n | head -1; }
peer_curl() {  # CPUS
  local pin=()
  [ "$1" = one ] && pin=(taskset -c 0)
  "${pin[@]}" "$bin" serve "$work/v1.bin" > "$work/server.out" 2>/dev/null &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.1; done
  read -r _ port _ token < "$work/server.out"
  for _ in 1 2 3; do
    "${pin[@]}" curl -sS -X PUT -T "$work/v2.bin" -H "Authorization: Bearer $token" \
      -H "Content-Type: application/octet-stream" -o /dev/null -w '%{time_total}\n' \
      "http://127.0.0.1:$port/api/file/1/upload"
  done | best
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
}
peer_rdiff() {  # CPUS
  local pin=()
  [ "$1" = one ] && pin=(taskset -c 0)
  for _ in 1 2 3; do
    local t0 t1
    rm -f "$work/sig" "$work/delta"
    t0="$(date +%s.%N)"
    "${pin[@]}" rdiff signature "$work/v1.bin" "$work/sig"
    "${pin[@]}" rdiff delta "$work/sig" "$work/v2.bin" "$work/delta"
    t1="$(date +%s.%N)"
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
  done | best
}

echo "== save to server: 10 MiB file, one 64 KiB block changed, loopback (agent: median of $rounds rounds)"
printf '%-58s %10s %10s\n' "" "one core" "all cores"
a1="$(agent one)"; aa="$(agent all)"
printf '%-58s %9ss %9ss\n' "agent: write -> server's new version" "$a1" "$aa"
printf '%-58s %9ss %9ss\n' "  of which past the 2 s debounce (target <= 0.3 s)" \
  "$(awk -v t="$a1" 'BEGIN { printf "%.3f", t - 2 }')" "$(awk -v t="$aa" 'BEGIN { printf "%.3f", t - 2 }')"
printf '%-58s %9s %9s\n' "  upload body bytes per save" "$(awk '$1 == "round" { print $6; exit }' "$work/agent-one.out")" \
  "$(awk '$1 == "round" { print $6; exit }' "$work/agent-all.out")"
printf '%-58s %9ss %9ss\n' "peer: curl -T the whole file to the same server (best of 3)" "$(peer_curl one)" "$(peer_curl all)"
printf '%-58s %9ss %9ss\n' "peer: rdiff signature + delta of the change (best of 3)" "$(peer_rdiff one)" "$(peer_rdiff all)"
