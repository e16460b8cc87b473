#!/usr/bin/env bash
# Change-detection benchmark: the holder probe next to `fuser FILE` (psmisc)
# on the same file with a few hundred processes running, and the CPU that 50
# watched sessions cost between saves, with the /proc scan shared per tick
# next to a scan per check. Prints figures; it passes or fails nothing.
#
#   bench/run-change-detection.sh [BUILD_DIR]     (default: build/release)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/release}"
bin="$build/bench/bench_change_detection"
[ -x "$bin" ] || { echo "missing $bin: build the target bench_change_detection first" >&2; exit 2; }
command -v fuser >/dev/null || { echo "fuser (psmisc) is needed as the peer" >&2; exit 2; }
# Under the build tree: the working copies are watched with inotify.
work="$(mktemp -d "$build/kv-change-detection.XXXXXX")"
trap 'rm -rf "$work"' EXIT

value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin" holders "$work" 300 20 > "$work/holders.out" 2> "$work/holders.err"
"$bin" sessions "$work" 300 20 > "$work/sessions.out" 2> "$work/sessions.err"
h="$work/holders.out"; s="$work/sessions.out"

echo
echo "== who holds a file, $(value processes_running "$h") processes running (holder found: $(value probe_found_holder "$h"))"
printf '%-46s %10s ms\n' "one core: fuser FILE (median of 20)" "$(value one_core_fuser_ms "$h")"
printf '%-46s %10s ms   fuser/probe %s\n' "one core: holder probe, fresh scan" "$(value one_core_probe_ms "$h")" \
  "$(ratio "$(value one_core_fuser_ms "$h")" "$(value one_core_probe_ms "$h")")"
printf '%-46s %10s /s\n' "all $(value cores "$h") cores: fuser FILE" "$(value all_core_fuser_per_s "$h")"
printf '%-46s %10s /s   probe/fuser %s\n' "all $(value cores "$h") cores: holder probe, fresh scan" \
  "$(value all_core_probe_per_s "$h")" \
  "$(ratio "$(value all_core_probe_per_s "$h")" "$(value all_core_fuser_per_s "$h")")"
echo
echo "== 50 sessions watched between saves (editors holding their files), CPU of this process"
printf '%-46s %10s %% of one core\n' "one /proc scan shared per tick" "$(value shared_scan_cpu_percent_of_one_core "$s")"
printf '%-46s %10s %% of one core\n' "peer: a scan of its own for every check" \
  "$(value scan_per_check_cpu_percent_of_one_core "$s")"
