#!/usr/bin/env bash
# Transfer benchmark: whole-file download and upload of a 1 GiB file through
# the fake file server on loopback, next to curl against the same server in
# the same run, and the block-mode upload of that file with 1% changed.
# Prints figures and ratios; it passes or fails nothing.
#
#   bench/run-transfer.sh [BUILD_DIR]     (default: build/release)
#   KV_BENCH_MIB=256 bench/run-transfer.sh  for a smaller file
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/release}"
bin="$build/bench/bench_transfer"
mib="${KV_BENCH_MIB:-1024}"
[ -x "$bin" ] || { echo "missing $bin: build the target bench_transfer first" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is needed as the peer" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/kv-transfer.XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "preparing a ${mib} MiB file in $work"
head -c "$((mib * 1048576))" /dev/urandom > "$work/source.bin"
size="$(stat -c %s "$work/source.bin")"
md5="$(md5sum "$work/source.bin" | cut -d' ' -f1)"
mkdir "$work/store"
"$bin" serve "$work/store" "$work/source.bin" > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
for _ in $(seq 600); do
  [ -s "$work/server.out" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
  sleep 0.2
done
read -r _ port _ id _ token < "$work/server.out"
url="http://127.0.0.1:$port"

value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }

# Each figure is the better of two runs.
curl_down=999999; agent_down=999999; agent_down_nomd5=999999; rss_down=0
curl_up=999999; agent_put=999999; agent_up=999999; rss_up=0
for run in 1 2; do
  echo "run $run: downloads"
  t="$(curl -sS -o "$work/curl.bin" -H "Authorization: Bearer $token" -w '%{time_total}' "$url/api/file/$id/download")"
  curl_down="$(min "$curl_down" "$t")"; rm -f "$work/curl.bin"
  "$bin" download "$url" "$token" "$id" "$size" "$md5" "$work/agent.bin" > "$work/down.out"
  agent_down="$(min "$agent_down" "$(value seconds "$work/down.out")")"
  rss_down="$(max "$rss_down" "$(value maxrss_kib "$work/down.out")")"; rm -f "$work/agent.bin"
  "$bin" download "$url" "$token" "$id" "$size" "$md5" "$work/agent.bin" nomd5 > "$work/down.out"
  agent_down_nomd5="$(min "$agent_down_nomd5" "$(value seconds "$work/down.out")")"; rm -f "$work/agent.bin"

  echo "run $run: uploads"
  t="$(curl -sS -X PUT -T "$work/source.bin" -H "Authorization: Bearer $token" \
        -H "Content-Type: application/octet-stream" -o /dev/null -w '%{time_total}' "$url/api/file/$id/upload")"
  curl_up="$(min "$curl_up" "$t")"
  "$bin" upload "$url" "$token" "$id" "$work/source.bin" > "$work/up.out"
  agent_put="$(min "$agent_put" "$(value put_seconds "$work/up.out")")"
  agent_up="$(min "$agent_up" "$(value verified_seconds "$work/up.out")")"
  rss_up="$(max "$rss_up" "$(value maxrss_kib "$work/up.out")")"
done

echo "block-mode uploads"
change=$((size / 100))
cp "$work/source.bin" "$work/edited.bin"
"$bin" mutate "$work/edited.bin" 10 $((change / 10)) 1 > /dev/null
"$bin" block-upload "$url" "$token" "$id" bench.bin 1 "$work/edited.bin" > "$work/block1.out"
# A second edit of the same file, in regions aligned on the 64 KiB sub-blocks.
"$bin" mutate "$work/edited.bin" 10 $(((change / 10) / 65536 * 65536)) 2 aligned > /dev/null
"$bin" block-upload "$url" "$token" "$id" bench.bin 1 "$work/edited.bin" > "$work/block2.out"

echo
echo "== whole-file transfer of $size bytes on loopback (best of 2)"
printf '%-44s %8s MiB/s\n' "download, curl -o file" "$(mbps "$size" "$curl_down")"
printf '%-44s %8s MiB/s   ratio %s\n' "download_file, size and MD5 verified" "$(mbps "$size" "$agent_down")" \
  "$(ratio "$curl_down" "$agent_down")"
printf '%-44s %8s MiB/s   ratio %s\n' "download_file, size only (no MD5 given)" "$(mbps "$size" "$agent_down_nomd5")" \
  "$(ratio "$curl_down" "$agent_down_nomd5")"
printf '%-44s %8s KiB\n' "download_file peak resident memory" "$rss_down"
printf '%-44s %8s MiB/s\n' "upload, curl -T" "$(mbps "$size" "$curl_up")"
printf '%-44s %8s MiB/s   ratio %s\n' "api_put_file (the streamed PUT)" "$(mbps "$size" "$agent_put")" \
  "$(ratio "$curl_up" "$agent_put")"
printf '%-44s %8s MiB/s   ratio %s\n' "upload_file (MD5 first, then PUT, checks)" "$(mbps "$size" "$agent_up")" \
  "$(ratio "$curl_up" "$agent_up")"
printf '%-44s %8s KiB\n' "upload peak resident memory" "$rss_up"
echo
echo "== block-mode upload with 1% of the file changed (10 regions)"
for n in 1 2; do
  f="$work/block$n.out"
  label=$([ "$n" = 1 ] && echo "unaligned regions" || echo "regions on 64 KiB boundaries")
  changed=$([ "$n" = 1 ] && echo $((change / 10 * 10)) || echo $(((change / 10) / 65536 * 65536 * 10)))
  body="$(value body_bytes "$f")"; actions="$(value actions "$f")"; added="$(value new_bytes "$f")"
  headers=$((29 + 13 * actions))
  printf '%-30s changed %10s  body %10s (new bytes %10s, %5s actions)  body/(changed+headers) %s  peak %s KiB\n' \
    "$label" "$changed" "$body" "$added" "$actions" "$(ratio "$body" "$((changed + headers))")" "$(value maxrss_kib "$f")"
done
