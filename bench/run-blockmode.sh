#!/usr/bin/env bash
# The block-delta steps an upload runs on the agent (hashing the local file,
# planning against the server's block hashes and signatures) next to md5sum
# and rdiff doing the same kind of work on the same files in the same run,
# for a file with 1% of its sub-blocks changed and one changed everywhere.
# Like is paired with like: our hashing and plan together against rdiff's
# signature and delta together (each finds the changed blocks and what to
# send); our refusal of a file changed everywhere is shown apart, without a
# ratio to rdiff, which goes on to encode a whole delta.
# Every figure is given for one core (pinned with taskset) and for the whole
# machine. Prints the figures and their ratios; it passes or fails nothing.
#
#   bench/run-blockmode.sh [SIZE_MIB] [RUNS]
#
# BUILD_DIR (default build/release) must hold bench/bench_blockmode.
# KV_BENCH_CPU picks the core of the one-core figures (default: the last one).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SIZE_MIB="${1:-1024}"
RUNS="${2:-3}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build/release}"
BENCH="$BUILD_DIR/bench/bench_blockmode"
CPU="${KV_BENCH_CPU:-$(($(nproc) - 1))}"
[ -x "$BENCH" ] || { echo "missing $BENCH: build the target bench_blockmode first" >&2; exit 2; }
for tool in md5sum rdiff taskset awk; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/setup-deps.sh installs it)" >&2; exit 2; }
done

LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/kv-blockmode-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

"$BENCH" prepare "$WORK" "$SIZE_MIB"
cat "$WORK"/*.bin > /dev/null  # into the page cache
rdiff signature "$WORK/old.bin" "$WORK/old.sig"  # the server's side, untimed

now() { date +%s.%N; }
# Best wall time of RUNS runs after one warm-up run, optionally pinned.
best_time() {
    local pin="$1" best="" t0 t
    shift
    local cmd=("$@")
    [ "$pin" = core ] && cmd=(taskset -c "$CPU" "$@")
    "${cmd[@]}" > /dev/null 2>&1
    for _ in $(seq "$RUNS"); do
        t0=$(now)
        "${cmd[@]}" > /dev/null 2>&1
        t=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
        best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
    done
    printf '%.6f' "$best"
}

declare -A T
for pin in core pool; do
    T[$pin md5sum]=$(best_time "$pin" md5sum "$WORK/one.bin")
    T[$pin rdiff_one]=$(best_time "$pin" rdiff -f delta "$WORK/old.sig" "$WORK/one.bin" "$WORK/one.delta")
    T[$pin rdiff_both_one]=$(best_time "$pin" sh -c 'rdiff -f signature "$1" "$2" && rdiff -f delta "$2" "$3" "$4"' sh \
        "$WORK/old.bin" "$WORK/old-$pin.sig" "$WORK/one.bin" "$WORK/one.delta")
    T[$pin rdiff_all]=$(best_time "$pin" rdiff -f delta "$WORK/old.sig" "$WORK/all.bin" "$WORK/all.delta")
    run=("$BENCH" time "$WORK" "$RUNS")
    [ "$pin" = core ] && run=(taskset -c "$CPU" "${run[@]}")
    while read -r key value; do T[$pin $key]=$value; done < <("${run[@]}")
    T[$pin ours_one]=$(awk -v a="${T[$pin describe_one]}" -v b="${T[$pin plan_one]}" 'BEGIN { printf "%.6f", a + b }')
done

mbps() { awk -v m="$SIZE_MIB" -v s="$1" 'BEGIN { printf "%.0f", m / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

printf '\nBlock-delta steps of an upload: %s MiB, best of %s runs; %s cores, one-core figures on core %s\n' \
    "$SIZE_MIB" "$RUNS" "$(nproc)" "$CPU"
printf 'load before: %s\nload after:  %s\n\n' "$LOAD_BEFORE" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-58s %18s %18s\n' "seconds (MiB/s)" "one core" "all cores"
row() { printf '%-58s %9.3f (%6s) %9.3f (%6s)\n' "$1" "${T[core $2]}" "$(mbps "${T[core $2]}")" \
    "${T[pool $2]}" "$(mbps "${T[pool $2]}")"; }
row "md5sum (one MD5 pass)" md5sum
row "file MD5 and block MD5s, as the upload hashes" describe_one
row "rdiff delta, 1% changed" rdiff_one
row "plan, 1% changed (index and scan)" plan_one
row "rdiff signature + delta, 1% changed" rdiff_both_one
row "our hashing + plan, 1% changed" ours_one
row "rdiff delta, changed everywhere" rdiff_all
row "plan, changed everywhere (refused past 256 MiB)" plan_all
printf '\n1%% changed: %s server blocks differ, %s new bytes in the plan; changed everywhere: refused %s\n\n' \
    "${T[pool differing_one]}" "${T[pool new_bytes_one]}" "$([ "${T[pool refused_all]}" = 1 ] && echo yes || echo no)"

printf '%-66s %9s %9s\n' "ratio" "one core" "all cores"
check() { printf '%-66s %9s %9s\n' "$1" "$(ratio "${T[core $2]}" "${T[core $3]}")" "$(ratio "${T[pool $2]}" "${T[pool $3]}")"; }
check "hashing time / one MD5 pass (md5sum)" describe_one md5sum
check "rdiff signature + delta time / our hashing + plan time, 1% changed" rdiff_both_one ours_one
