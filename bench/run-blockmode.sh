#!/usr/bin/env bash
# Block-delta signatures and matching against md5sum and rdiff, measured in
# the same run on the same files. Prints the figures and their ratios; it is
# not a pass/fail check.
#
#   bench/run-blockmode.sh [SIZE_MIB] [RUNS]
#
# BUILD_DIR (default build/bench-release) is configured in Release when it
# does not exist yet. WORK_DIR (default a fresh folder under TMPDIR) holds
# the test files and is removed at the end.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SIZE_MIB="${1:-256}"
RUNS="${2:-3}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build/bench-release}"

for tool in md5sum rdiff python3 bc cmake ninja; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_WERROR=OFF >/dev/null
fi
ninja -C "$BUILD_DIR" bench_blockmode >/dev/null
BENCH="$BUILD_DIR/bench/bench_blockmode"

WORK="${WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kv-blockmode-bench.XXXXXX")}"
mkdir -p "$WORK"
cleanup() { rm -rf "$WORK"; }
trap cleanup EXIT

# The server's copy: random bytes. The local file: the same with 1% of its
# 64 KiB sub-blocks changed in place (a few bytes each, at random spots).
python3 - "$WORK/old.bin" "$WORK/new.bin" "$SIZE_MIB" <<'EOF'
import random, sys
old, new, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(20240601)
size = mib * 1024 * 1024
data = bytearray()
while len(data) < size:
    data += rng.randbytes(min(1 << 24, size - len(data)))
open(old, "wb").write(data)
sub_blocks = size // 65536
for n in rng.sample(range(sub_blocks), max(1, sub_blocks // 100)):
    at = n * 65536 + rng.randrange(65536 - 64)
    data[at:at + 64] = rng.randbytes(64)
open(new, "wb").write(data)
EOF

# Best wall time of RUNS runs after one warm-up run.
best_time() {
    local best="" t0 t1 t
    "$@" >/dev/null 2>&1
    for _ in $(seq "$RUNS"); do
        t0=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        t1=$(date +%s.%N)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    printf '%.6f' "$best"
}

cat "$WORK/old.bin" "$WORK/new.bin" >/dev/null  # into the page cache
rdiff signature "$WORK/old.bin" "$WORK/old.sig"

T_MD5SUM=$(best_time md5sum "$WORK/new.bin")
T_RDIFF_SIG=$(best_time rdiff -f signature "$WORK/new.bin" "$WORK/new.sig")
T_RDIFF_DELTA=$(best_time rdiff -f delta "$WORK/old.sig" "$WORK/new.bin" "$WORK/new.delta")

declare -A OURS
while read -r key value; do OURS[$key]=$value; done < <("$BENCH" "$WORK/old.bin" "$WORK/new.bin" "$RUNS")

mbps() { echo "$SIZE_MIB / $1" | bc -l; }
ratio() { echo "$1 / $2" | bc -l; }

printf '\nBlock-delta benchmark: %s MiB file, 1%% of 64 KiB sub-blocks changed, best of %s runs, %s cores\n\n' \
    "$SIZE_MIB" "$RUNS" "$(nproc)"
printf '%-44s %9s %10s\n' "measure" "seconds" "MiB/s"
row() { printf '%-44s %9.3f %10.0f\n' "$1" "$2" "$(mbps "$2")"; }
row "md5sum" "$T_MD5SUM"
row "rdiff signature" "$T_RDIFF_SIG"
row "rdiff delta" "$T_RDIFF_DELTA"
row "block MD5s, one core" "${OURS[block_md5_1core]}"
row "block MD5s, thread pool" "${OURS[block_md5_pool]}"
row "block MD5s + sub-block signatures, one core" "${OURS[signatures_1core]}"
row "block MD5s + sub-block signatures, pool" "${OURS[signatures_pool]}"
row "upload matching (hash, index, plan)" "${OURS[match_upload]}"
printf '\nserver blocks differing: %s, new bytes in the plan: %s of %s\n\n' \
    "${OURS[differing_blocks]}" "${OURS[new_bytes]}" "${OURS[size]}"

printf '%-64s %7s %7s\n' "ratio" "got" "target"
check() { printf '%-64s %7.2f %7s\n' "$1" "$2" "$3"; }
check "block MD5s one core, throughput vs md5sum" "$(ratio "$T_MD5SUM" "${OURS[block_md5_1core]}")" ">=0.8"
check "block MD5s thread pool, throughput vs md5sum" "$(ratio "$T_MD5SUM" "${OURS[block_md5_pool]}")" "~3"
check "signatures (pool) speed vs rdiff signature" "$(ratio "$T_RDIFF_SIG" "${OURS[signatures_pool]}")" ">=2"
check "signatures (one core) speed vs rdiff signature" "$(ratio "$T_RDIFF_SIG" "${OURS[signatures_1core]}")" "-"
check "matching speed vs rdiff delta" "$(ratio "$T_RDIFF_DELTA" "${OURS[match_upload]}")" ">=2"
