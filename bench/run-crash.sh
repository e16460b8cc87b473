#!/usr/bin/env bash
# Crash benchmark: the time from a SIGSEGV sent to an agent-like process
# (30 threads, 300 MiB resident, crash capture armed) to its dump on disk, the
# dump's size, and the start-up cost of launching and pinging the dump
# service; next to LLDB writing a minidump of the same kind of process's
# stacks from outside in the same run. Each figure on one core and on all.
# Prints figures; it passes or fails nothing.
#
#   bench/run-crash.sh [BUILD_DIR]     (default: build/release)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/release}"
bin="$build/bench/bench_crash"
threads="${KV_BENCH_THREADS:-30}"
mib="${KV_BENCH_MIB:-300}"
[ -x "$bin" ] || { echo "missing $bin: build the target bench_crash first" >&2; exit 2; }
command -v lldb-16 >/dev/null || { echo "lldb-16 is needed as the peer" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/kv-crash.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work"

value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
echo "== crash to dump: $threads threads, $mib MiB resident (best of 3)"
for cores in all one-core; do
  pin=$([ "$cores" = one-core ] && echo one-core || true)
  best=999999; hs=999999; size=0; peer=999999; psize=0
  for run in 1 2 3; do
    rm -rf "$work/d"
    "$bin" $pin crash "$work/d" "$threads" "$mib" > "$work/crash.out"
    best="$(awk -v a="$best" -v b="$(value crash_to_dump_ms "$work/crash.out")" 'BEGIN { print (b < a ? b : a) }')"
    hs="$(awk -v a="$hs" -v b="$(value handshake_ms "$work/crash.out")" 'BEGIN { print (b < a ? b : a) }')"
    size="$(value dump_bytes "$work/crash.out")"
    rm -f "$work/peer.dmp"
    "$bin" $pin peer "$threads" "$mib" "$work/peer.dmp" > "$work/peer.out"
    peer="$(awk -v a="$peer" -v b="$(value peer_ms "$work/peer.out")" 'BEGIN { print (b < a ? b : a) }')"
    psize="$(value peer_bytes "$work/peer.out")"
  done
  printf '%-9s signal to dump on disk %8.1f ms   dump %9s bytes | lldb save-core (stack) %8.1f ms, %9s bytes | launch + ping %6.1f ms\n' \
    "$cores" "$best" "$size" "$peer" "$psize" "$hs"
done
