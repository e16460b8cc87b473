#!/usr/bin/env bash
# Where the block road stops paying: the upload of a file whose every block
# changed in a share of its bytes (half of each block to all of it, nothing
# moved), by the block road (`upload_with_block_mode`, which sends the file
# whole once its plan shows more than fifteen sixteenths of the bytes new)
# and by `upload_file`, against the fake file server in a process of its own
# (the server's hashing, rebuild and sub-block signatures count). Wall and
# CPU (agent + server) apart; one core (everything pinned with taskset) and
# all cores; min, median and max of the interleaved runs; the load before
# and after. Prints figures and ratios; it passes or fails nothing.
#
#   bench/run-share.sh [BUILD_DIR]     (default: build/release)
#   KV_BENCH_SIZES="64"        file sizes in MiB
#   KV_BENCH_RUNS=6            runs per share and road (even: the roads take
#                              turns at going first)
#   KV_BENCH_CPU=N             the core of the one-core figures (default: the last one)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/release}"
bin="$build/bench/bench_save"
sizes="${KV_BENCH_SIZES:-64}"
runs="${KV_BENCH_RUNS:-6}"
cpu="${KV_BENCH_CPU:-$(($(nproc) - 1))}"
[ -x "$bin" ] || { echo "missing $bin: build the target bench_save first" >&2; exit 2; }
for tool in taskset awk; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/kv-share.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# shellcheck source=bench/figures.sh
source "$here/bench/figures.sh"

for mib in $sizes; do
  run_both "$bin" share "$mib" "$runs"
  echo
  echo "== a share of each block new: $mib MiB; $runs interleaved runs, min / median / max"
  loads
  printf '%-50s %-24s %-24s\n' "" "one core" "all cores"
  shares=$(awk '/^fig .* new, upload_file/ { print $2 }' "$work/$mib-pool.out" | sort -n | uniq)
  for share in $shares; do
    for road in "block road" "upload_file"; do
      for what in wall cpu; do
        row "$share new, $road (agent+server) $what"
      done
    done
  done
  printf '%-64s %9s %9s\n' "ratio of medians: block road / upload_file" "one core" "all cores"
  for share in $shares; do
    for what in wall cpu; do
      check "$share new, $what" "$share new, block road (agent+server) $what" \
        "$share new, upload_file (agent+server) $what" ""
    done
  done
done
