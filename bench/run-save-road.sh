#!/usr/bin/env bash
# The save road, timed whole: `on_file_saved` from the watcher's trigger to
# the stored baseline (the save handler's check, the block upload with its
# hashes, the new baseline) against the fake file server in a process of its
# own that rebuilds and MD5-checks every block upload before it answers, as
# rsync's receiver rebuilds the file inside rsync's time, and computes the
# sub-block signatures of each new version when a step first asks for them,
# inside that step's time, as rsync's receiver computes its checksums inside
# rsync's (the checksum rsync negotiated is printed). Beside it in the
# same runs (interleaved): md5sum of the file, rsync push and pull of the
# same 1% change through a loopback rsync daemon (--no-whole-file), the same
# save and push with the change in the last tenth of the file, the 1%
# block download (over a copy read afresh, and over one the agent already
# knows), and a file changed everywhere sent by the block road and
# by upload_file. Wall and CPU (user + system of every thread and process)
# apart; one core (everything pinned with taskset) and all cores; min,
# median and max of the runs; the load average before and after each run.
# Prints figures and ratios beside their targets; it passes or fails nothing.
#
#   bench/run-save-road.sh [BUILD_DIR]     (default: build/release)
#   KV_BENCH_SIZES="64 1024"   file sizes in MiB
#   KV_BENCH_RUNS=6            runs per figure (even: the peers of a pair take
#                              turns at going first, as many times each)
#   KV_BENCH_CPU=N             the core of the one-core figures (default: the last one)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/release}"
bin="$build/bench/bench_save"
sizes="${KV_BENCH_SIZES:-64 1024}"
runs="${KV_BENCH_RUNS:-6}"
cpu="${KV_BENCH_CPU:-$(($(nproc) - 1))}"
[ -x "$bin" ] || { echo "missing $bin: build the target bench_save first" >&2; exit 2; }
for tool in md5sum rsync taskset awk; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/setup-deps.sh installs it)" >&2; exit 2; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/kv-road.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# shellcheck source=bench/figures.sh
source "$here/bench/figures.sh"

for mib in $sizes; do
  run_both "$bin" road "$mib" "$runs"
  echo
  echo "== save road: $mib MiB, 1% changed in ten unaligned regions; $runs interleaved runs, min / median / max"
  loads
  echo "   rsync negotiated checksum: $(awk '/^rsync checksum/ { print $3 }' "$work/$mib-pool.out")"
  printf '%-50s %-24s %-24s\n' "" "one core" "all cores"
  for key in "md5sum" "rsync push" "save (agent+server)" "save (agent)" "save (server)" \
             "rsync push, last tenth" "save, last tenth (agent+server)" "save, last tenth (agent)" \
             "save, last tenth (server)" "rsync pull" \
             "block download (agent+server)" "block download (agent)" "block download, copy known (agent+server)" \
             "changed everywhere, upload_file (agent+server)" "changed everywhere, block road (agent+server)"; do
    for what in wall cpu; do
      case "$key" in *"(server)") [ $what = wall ] && continue ;; esac
      row "$key $what"
    done
  done
  for variant in core pool; do
    f="$work/$mib-$variant.out"
    echo "   $variant: whole-file reads per save $(get "$f" "save whole-file reads" median); $(grep '^whole-file reads when ending' "$f")"
    echo "   $variant: blocks the agent's whole-file MD5 took from the read before, change in the last tenth: $(get "$f" "save, last tenth: agent's MD5 blocks resumed" median)"
  done
  printf '%-64s %9s %9s %8s\n' "ratio of medians" "one core" "all cores" "target"
  check "save CPU (agent, every thread) / md5sum CPU" "save (agent) cpu" "md5sum cpu" "<=1.5"
  check "save wall (with the server's rebuild) / rsync push wall" "save (agent+server) wall" "rsync push wall" "<=1.5 all"
  check "save wall, agent's part: agent CPU / md5sum wall" "save (agent) cpu" "md5sum wall" "<=1.3 one"
  check "change in the last tenth: save CPU (agent) / md5sum CPU" "save, last tenth (agent) cpu" "md5sum cpu" "-"
  check "change in the last tenth: save wall / rsync push wall" "save, last tenth (agent+server) wall" \
    "rsync push, last tenth wall" "-"
  check "block download wall / rsync pull wall" "block download (agent+server) wall" "rsync pull wall" "<=1 all, 1.5 one"
  check "block download, copy known: wall / rsync pull wall" "block download, copy known (agent+server) wall" \
    "rsync pull wall" "<=1 all, 1.5 one"
  check "changed everywhere: block road wall / upload_file wall" "changed everywhere, block road (agent+server) wall" \
    "changed everywhere, upload_file (agent+server) wall" "<=1.1 all"
done
