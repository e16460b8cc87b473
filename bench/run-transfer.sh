#!/usr/bin/env bash
# Transfer benchmark: the functions the agent calls to move a file
# (download_file, upload_with_block_mode, upload_file, create_file), timed
# against the fake file server on loopback for a file that is new, 1%
# changed or changed everywhere, each beside its peer doing the same work in
# the same run. Every figure is given for one core (the agent, or the peer,
# pinned to one core with taskset; the server is left alone) and for the
# whole machine. Prints medians, ratios and the targets; it passes or fails
# nothing.
#
#   bench/run-transfer.sh [BUILD_DIR]      (default: build/release)
#   KV_BENCH_MIB=1024   size of the file in MiB
#   KV_BENCH_RUNS=3     runs per figure (the median is printed)
#   KV_BENCH_CPU=N      the core of the one-core figures (default: the last one)
#
# The peers: curl for the bytes; curl piped through tee and md5sum, then
# flushed to disk, for a verified download; md5sum then curl for a verified
# upload; rsync with --no-whole-file against an rsync daemon on loopback for
# the same 1% change. The server applies block uploads (and hashes what it
# stores) when the file is next read, outside the timed part; every transfer
# is checked against the server's MD5 of what it then holds.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/release}"
bin="$build/bench/bench_transfer"
mib="${KV_BENCH_MIB:-1024}"
runs="${KV_BENCH_RUNS:-3}"
cpu="${KV_BENCH_CPU:-$(($(nproc) - 1))}"
[ -x "$bin" ] || { echo "missing $bin: build the target bench_transfer first" >&2; exit 2; }
for tool in curl md5sum tee sync rsync taskset awk; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/setup-deps.sh installs it)" >&2; exit 2; }
done

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
work="$(mktemp -d "${TMPDIR:-/tmp}/kv-transfer.XXXXXX")"
server_pid=""; rsyncd_pid=""
cleanup() {
  for pid in $rsyncd_pid $server_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mbps() { awk -v s="$1" -v m="$mib" 'BEGIN { printf "%.0f", m / s }'; }
value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
md5_of() { md5sum "$1" | cut -d' ' -f1; }

# "pool" runs a command as it is, "core" pins it to one core.
variant=pool
pin() { if [ "$variant" = core ]; then taskset -c "$cpu" "$@"; else "$@"; fi; }

peak_rss=0
# Runs one timed mode of the driver; prints its seconds.
agent() {
  pin "$bin" "$@" > "$work/agent.out" 2> "$work/agent.err" || { cat "$work/agent.err" >&2; exit 1; }
  peak_rss=$(awk -v a="$peak_rss" -v b="$(value maxrss_kib "$work/agent.out")" 'BEGIN { print (b > a ? b : a) }')
  value seconds "$work/agent.out"
}
# Wall time of a peer command.
peer() { local t; t=$(now); pin "$@" > /dev/null 2>&1; since "$t"; }

echo "preparing the files (${mib} MiB) in $work"
"$bin" random "$work/base.bin" "$mib" 1
cp "$work/base.bin" "$work/one.bin"
change=$((mib * 1048576 / 100))
"$bin" mutate "$work/one.bin" 10 $((change / 10)) 2 > /dev/null      # 1%, ten unaligned regions
"$bin" random "$work/other.bin" "$mib" 3                              # changed everywhere
cp "$work/base.bin" "$work/big.bin"
big_regions=$((mib / 4 < 256 ? mib / 4 : 256))
"$bin" mutate "$work/big.bin" "$big_regions" 1048576 4 aligned > /dev/null  # 256 MiB of new bytes at most
size=$(stat -c %s "$work/base.bin")
declare -A md5
for f in base one other big; do md5[$f]=$(md5_of "$work/$f.bin"); done

mkdir "$work/store" "$work/rsync"
"$bin" serve "$work/store" "$work/base.bin" > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
for _ in $(seq 600); do
  [ -s "$work/server.out" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
  sleep 0.2
done
read -r _ port _ id _ token < "$work/server.out"
url="http://127.0.0.1:$port"
auth=(-H "Authorization: Bearer $token")

rport=$("$bin" free-port)
cat > "$work/rsyncd.conf" <<CONF
use chroot = no
uid = $(id -u)
gid = $(id -g)
[bench]
path = $work/rsync
read only = no
CONF
rsync --daemon --no-detach --address=127.0.0.1 --port="$rport" --config="$work/rsyncd.conf" \
  --log-file="$work/rsyncd.log" &
rsyncd_pid=$!
for _ in $(seq 100); do rsync "rsync://127.0.0.1:$rport/" > /dev/null 2>&1 && break; sleep 0.1; done
rurl="rsync://127.0.0.1:$rport/bench"

# What the server holds, checked against the MD5 of the file it should be;
# asking for the record also makes the server apply and hash it, and the
# signatures of all its blocks are then made ready, as a server keeps them.
holds=base
offsets=$(seq 0 $(((size - 1) / 1048576)) | paste -sd, -)
server_check() {
  local want="$1" got
  got=$(curl -sS "${auth[@]}" "$url/api/file/$id" | sed -n 's/.*"hash":"\([^"]*\)".*/\1/p')
  [ "$got" = "${md5[$want]}" ] || { echo "the server holds $got, not the MD5 of $want.bin (${md5[$want]})" >&2; exit 1; }
  curl -sS "${auth[@]}" -H "Content-Type: application/json" -d "{\"offsets\":[$offsets]}" \
    "$url/api/hash/$id" > /dev/null
  holds="$want"
}
server_put() {
  curl -sS -X PUT -T "$work/$1.bin" "${auth[@]}" -H "Content-Type: application/octet-stream" -o /dev/null \
    "$url/api/file/$id/upload"
  server_check "$1"
}
server_check base
other_of() { if [ "$1" = base ]; then echo one; else echo base; fi; }

declare -A fig
record() { fig["$variant $1"]=$(median "${@:2}"); }

for variant in pool core; do
  [ "$holds" = other ] && server_put base
  echo "== $variant: whole download"
  c=(); t=(); a=()
  for _ in $(seq "$runs"); do
    rm -f "$work/dl.bin"
    c+=("$(peer curl -sS "${auth[@]}" -o "$work/dl.bin" "$url/api/file/$id/download")"); rm -f "$work/dl.bin"
    t+=("$(peer bash -c "curl -sS -H 'Authorization: Bearer $token' '$url/api/file/$id/download' | tee '$work/dl.bin' | md5sum && sync '$work/dl.bin'")")
    rm -f "$work/dl.bin"
    a+=("$(agent download "$url" "$token" "$id" "$size" "${md5[$holds]}" "$work/dl.bin")")
    [ "$(md5_of "$work/dl.bin")" = "${md5[$holds]}" ] || { echo "download_file brought other bytes" >&2; exit 1; }
  done
  record curl_down "${c[@]}"; record tee_down "${t[@]}"; record agent_down "${a[@]}"

  echo "== $variant: download of a 1% change into the cached copy"
  a=(); r=(); m=()
  for _ in $(seq "$runs"); do
    cp "$work/$(other_of "$holds").bin" "$work/dl.bin"; cat "$work/dl.bin" > /dev/null
    a+=("$(agent download "$url" "$token" "$id" "$size" "${md5[$holds]}" "$work/dl.bin")")
    [ "$(md5_of "$work/dl.bin")" = "${md5[$holds]}" ] || { echo "download_file brought other bytes" >&2; exit 1; }
    cp "$work/$holds.bin" "$work/rsync/peer.bin"
    cp "$work/$(other_of "$holds").bin" "$work/dl.bin"
    r+=("$(peer rsync -I --no-whole-file "$rurl/peer.bin" "$work/dl.bin")")
    m+=("$(peer md5sum "$work/$holds.bin")")
  done
  rm -f "$work/dl.bin"
  record agent_delta_down "${a[@]}"; record rsync_pull "${r[@]}"; record md5_pass "${m[@]}"

  echo "== $variant: block upload of a 1% change"
  a=(); r=(); m=()
  cp "$work/$holds.bin" "$work/rsync/peer.bin"
  for _ in $(seq "$runs"); do
    next=$(other_of "$holds")
    a+=("$(agent upload "$url" "$token" "$id" bench.bin 1 "$work/$next.bin")")
    server_check "$next"
    r+=("$(peer rsync -I --no-whole-file "$work/$next.bin" "$rurl/peer.bin")")
    m+=("$(peer md5sum "$work/$next.bin")")
  done
  record agent_delta_up "${a[@]}"; record rsync_push "${r[@]}"; record md5_up "${m[@]}"

  echo "== $variant: whole upload"
  a=(); c=(); v=()
  for _ in $(seq "$runs"); do
    c+=("$(peer curl -sS -X PUT -T "$work/base.bin" "${auth[@]}" -H "Content-Type: application/octet-stream" -o /dev/null "$url/api/file/$id/upload")")
    v+=("$(peer bash -c "md5sum '$work/base.bin' && curl -sS -X PUT -T '$work/base.bin' -H 'Authorization: Bearer $token' -H 'Content-Type: application/octet-stream' -o /dev/null '$url/api/file/$id/upload'")")
    a+=("$(agent upload-whole "$url" "$token" "$id" "$work/base.bin")")
  done
  server_check base
  record curl_up "${c[@]}"; record verified_up_peer "${v[@]}"; record agent_up "${a[@]}"

  echo "== $variant: upload of a file changed everywhere"
  a=(); w=()
  for _ in $(seq "$runs"); do
    next=$([ "$holds" = other ] && echo base || echo other)
    a+=("$(agent upload "$url" "$token" "$id" bench.bin 1 "$work/$next.bin")")
    w+=("$(agent upload-whole "$url" "$token" "$id" "$work/$next.bin")")
    server_check "$next"
  done
  record agent_all_up "${a[@]}"; record agent_all_whole "${w[@]}"

  echo "== $variant: new file"
  a=(); c=(); v=(); k=0
  for _ in $(seq "$runs"); do
    k=$((k + 1))
    a+=("$(agent create "$url" "$token" "new-$variant-$k.bin" 1 "$work/other.bin")")
    c+=("$(peer curl -sS "${auth[@]}" -F folderId=1 -F "targetFile=@$work/other.bin;filename=curl-$variant-$k.bin" -o /dev/null "$url/api/file/upload")")
    v+=("$(peer bash -c "md5sum '$work/other.bin' && curl -sS -H 'Authorization: Bearer $token' -F folderId=1 -F 'targetFile=@$work/other.bin;filename=peer-$variant-$k.bin' -o /dev/null '$url/api/file/upload'")")
    kill -USR1 "$server_pid"
  done
  record agent_create "${a[@]}"; record curl_create "${c[@]}"; record verified_create_peer "${v[@]}"
done

echo "== peak memory of a block upload carrying 256 MiB of new bytes"
variant=pool; peak_rss=0
[ "$holds" = base ] || server_put base
agent upload "$url" "$token" "$id" bench.bin 1 "$work/big.bin" > /dev/null; server_check big
agent upload "$url" "$token" "$id" bench.bin 1 "$work/base.bin" > /dev/null; server_check base
big_rss=$peak_rss

echo
echo "Transfer benchmark: $mib MiB on loopback, median of $runs runs; $(nproc) cores, one-core figures on core $cpu"
echo "load before: $load_before"
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf '%-58s %14s %14s\n' "" "one core" "all cores"
row() {  # label key
  printf '%-58s %8s s %4s %8s s %4s\n' "$1" "${fig[core $2]}" "" "${fig[pool $2]}" ""
}
rowm() {  # label key (with MiB/s)
  printf '%-58s %7s s %5s/s %7s s %5s/s\n' "$1" "${fig[core $2]}" "$(mbps "${fig[core $2]}")M" \
    "${fig[pool $2]}" "$(mbps "${fig[pool $2]}")M"
}
echo "-- whole download"
rowm "curl -o file" curl_down
rowm "curl | tee file | md5sum, then sync file" tee_down
rowm "download_file (size and MD5 verified, flushed)" agent_down
echo "-- download of a 1% change into the cached copy"
rowm "md5sum of the file (one MD5 pass)" md5_pass
rowm "rsync --no-whole-file from the daemon" rsync_pull
rowm "download_file (block mode)" agent_delta_down
echo "-- upload of a 1% change"
rowm "md5sum of the file (one MD5 pass)" md5_up
rowm "rsync --no-whole-file to the daemon" rsync_push
rowm "upload_with_block_mode" agent_delta_up
echo "-- whole upload"
rowm "curl -T" curl_up
rowm "md5sum, then curl -T" verified_up_peer
rowm "upload_file (hashed while sent, checked)" agent_up
echo "-- upload of a file changed everywhere"
rowm "upload_file" agent_all_whole
rowm "upload_with_block_mode (block mode refused, then whole)" agent_all_up
echo "-- new file"
rowm "curl -F (multipart form)" curl_create
rowm "md5sum, then curl -F" verified_create_peer
rowm "create_file" agent_create
echo
printf 'peak resident memory of upload_with_block_mode with %s MiB of new bytes: %s KiB\n\n' "$big_regions" "$big_rss"

printf '%-72s %9s %9s %8s\n' "ratio" "one core" "all cores" "target"
check() {  # label expression-of-keys target
  local core pool
  core=$(ratio "${fig[core $2]}" "${fig[core $3]}"); pool=$(ratio "${fig[pool $2]}" "${fig[pool $3]}")
  printf '%-72s %9s %9s %8s\n' "$1" "$core" "$pool" "$4"
}
check "verified download speed / curl -o speed" curl_down agent_down ">=0.85"
check "verified download speed / curl|tee|md5sum speed" tee_down agent_down ">1"
check "whole upload speed / curl -T speed" curl_up agent_up ">=0.9"
check "whole upload speed / md5sum-then-curl speed" verified_up_peer agent_up ">1"
check "1% block upload time / one MD5 pass" agent_delta_up md5_up "<=1.15"
check "1% block upload time / rsync push time" agent_delta_up rsync_push "-"
check "1% block download time / rsync pull time" agent_delta_down rsync_pull "-"
check "changed-everywhere upload time / upload_file time" agent_all_up agent_all_whole "<=1.2"
check "create_file speed / md5sum-then-curl -F speed" verified_create_peer agent_create "-"
printf '%-72s %9s %9s %8s\n' "peak memory, 256 MiB of new bytes (MiB)" "" "$(awk -v k="$big_rss" 'BEGIN { printf "%.1f", k / 1024 }')" "<64"
