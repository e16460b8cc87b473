#!/usr/bin/env bash
# The real agent's save, as a user waits for it: `kestro-vadu` under Xvfb
# with openbox, a session bus, gnome-keyring and a tray host, the fake file
# server as the platform, a file opened through the bridge in the test
# editor, which saves 1% of it in ten unaligned regions each time. Per save:
# the agent's CPU (every thread, from /proc, its idle rate taken off) beside
# one md5sum pass of the file, and the wall time from the editor's write to
# the version stored at the server (whole, and past the save watcher's 2 s
# quiet period) beside an rsync push of the same change through a loopback
# daemon (--no-whole-file; the checksum its peers negotiated is printed);
# the page's web process and the tray's NewIcon signals apart. One core
# (the desktop, the agent and the peers pinned with taskset) and all cores;
# min, median and max of the interleaved runs; the load before and after.
# Prints figures and ratios beside their targets; it passes or fails nothing.
#
#   bench/run-agent.sh [BUILD_DIR]     (default: build/release)
#   KV_BENCH_SIZES="64 1024"   file sizes in MiB
#   KV_BENCH_RUNS=6            saves per figure (even: the agent and its peers
#                              take turns at going first, as many times each)
#   KV_BENCH_CPU=N             the core of the one-core figures (default: the last one)
#   KV_BENCH_PERF=DIR          records the agent with `perf record -g` during the
#                              timed saves into DIR/agent-MIB-core|pool.data and
#                              prints where its time went, by thread and library
#                              (perf slows the agent: take the figures from a run
#                              without it)
#   KV_BENCH_IDLE_S=10, KV_BENCH_TAIL_MS=2000
#                              how long the idle rate is measured, and how long
#                              after the page heard of the save its CPU still counts
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/release}"
bin="$build/bench/bench_agent"
sizes="${KV_BENCH_SIZES:-64 1024}"
runs="${KV_BENCH_RUNS:-6}"
cpu="${KV_BENCH_CPU:-$(($(nproc) - 1))}"
perf_dir="${KV_BENCH_PERF:-}"
[ -x "$bin" ] || { echo "missing $bin: build the target bench_agent first" >&2; exit 2; }
tools="md5sum rsync taskset awk Xvfb openbox dbus-run-session gnome-keyring-daemon secret-tool xdg-mime curl"
[ -n "$perf_dir" ] && tools+=" perf"
for tool in $tools; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/setup-deps.sh installs it)" >&2; exit 2; }
done
[ -n "$perf_dir" ] && mkdir -p "$perf_dir" && perf_dir="$(cd "$perf_dir" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/kv-agent.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# shellcheck source=bench/figures.sh
source "$here/bench/figures.sh"

for mib in $sizes; do
  for variant in core pool; do
    out="$work/$mib-$variant.out"
    if [ "$variant" = core ]; then pin=(taskset -c "$cpu"); else pin=(); fi
    perf_env=()
    [ -n "$perf_dir" ] && perf_env=(KV_BENCH_PERF="$perf_dir/agent-$mib-$variant.data")
    env "${perf_env[@]}" "${pin[@]}" "$bin" "$mib" "$runs" "$work/$mib-$variant" > "$out" 2> "$work/err" ||
      { tail -50 "$work/err" >&2; exit 1; }
    rm -rf "$work/$mib-$variant"
  done
  echo
  echo "== real agent: $mib MiB, 1% changed in ten unaligned regions by the test editor; $runs interleaved runs, min / median / max"
  for variant in core pool; do
    f="$work/$mib-$variant.out"
    echo "   $variant: $(grep '^load' "$f") ($(nproc) cores$([ $variant = core ] && echo ", pinned to core $cpu")); $(grep '^idle' "$f")"
  done
  echo "   rsync negotiated checksum: $(awk '/^rsync checksum/ { print $3 }' "$work/$mib-pool.out")"
  for variant in core pool; do
    echo "   per save, $variant:"
    grep '^save ' "$work/$mib-$variant.out" | sed 's/^/     /'
  done
  printf '%-50s %-24s %-24s\n' "" "one core" "all cores"
  for key in "md5sum cpu" "save (agent) cpu" "save (page) cpu" "rsync push wall" "save past the quiet period wall" \
             "save wall" "md5sum wall" "rsync push cpu" "save NewIcon signals"; do
    row "$key"
  done
  printf '%-64s %9s %9s %8s\n' "ratio of medians" "one core" "all cores" "target"
  check "agent CPU (every thread) / md5sum CPU" "save (agent) cpu" "md5sum cpu" "<=1.5"
  check "save wall past the quiet period / rsync push wall" "save past the quiet period wall" "rsync push wall" "<=1.5"
  check "save wall with the quiet period / rsync push wall" "save wall" "rsync push wall" "-"
  if [ -n "$perf_dir" ]; then
    for variant in core pool; do
      data="$perf_dir/agent-$mib-$variant.data"
      [ -s "$data" ] || continue
      echo "   perf, $variant ($data): the agent's samples by thread, then by thread and library"
      perf report -i "$data" --no-children -g none --sort comm --stdio 2>/dev/null | grep -v '^#' | grep -v '^$' | head -8 |
        sed 's/^/     /'
      perf report -i "$data" --no-children -g none --sort comm,dso --stdio 2>/dev/null | grep -v '^#' | grep -v '^$' |
        head -15 | sed 's/^/     /'
    done
  fi
done
