#!/usr/bin/env bash
# Builds the libFuzzer harnesses (scripts/build.sh fuzz) and runs each of them
# for a while, all at once, on a copy of its seed corpus.
#   scripts/fuzz.sh [seconds per harness]    (default 20)
# A crash, a leak, a sanitizer report or a timeout fails the run; the input
# that caused it is kept in build/fuzz/findings/<harness>/.
# KV_FUZZ_JOBS sets how many harnesses run at once (default: half the cores).
# Inputs are at most as long as the number in tests/<module>/fuzz/<name>.max_len
# (the reader's own limits and a little past them), else 64 KiB; the seeds at
# those limits are written by tests/<module>/fuzz/<name>_seeds.py into the
# corpus folder it is given.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-20}"
dir="$here/build/fuzz"

"$here/scripts/build.sh" fuzz kv_fuzzers

jobs="${KV_FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}"
work="$dir/work"
rm -rf "$work"
mkdir -p "$work" "$dir/findings"

run_one() {
  local name="$1" seeds="$2" seconds="$3" dir="$4" started=$SECONDS
  local corpus="$dir/work/$name" findings="$dir/findings/$name"
  local max_len=65536 limit_file="${seeds%_corpus}.max_len"
  [ -f "$limit_file" ] && max_len="$(tr -dc 0-9 <"$limit_file")"
  mkdir -p "$corpus" "$findings"
  [ -d "$seeds" ] && cp -r "$seeds/." "$corpus/"
  # Seeds of several MiB are written here rather than kept in the repository.
  local generator="${seeds%_corpus}_seeds.py"
  if [ -f "$generator" ] && ! python3 "$generator" "$corpus"; then
    echo "$name: FAILED (seeds not written by $generator)"
    return 1
  fi
  # An input is given 10 s, and 3 s more for each MiB the harness may be
  # given: instrumented readers take about a second for each MiB of a body at
  # their limit.
  local timeout=$(( 10 + 3 * max_len / 1048576 ))
  if ( cd "$findings" && "$dir/bin/$name" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 \
        -max_len="$max_len" -print_final_stats=1 "$corpus" >"$dir/work/$name.log" 2>&1 ); then
    echo "$name: ok ($(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$dir/work/$name.log" | grep -oE '[0-9]+$' || echo '?') runs, $(( SECONDS - started )) s)"
  else
    echo "$name: FAILED (log: $dir/work/$name.log, input in $findings)"
    tail -n 40 "$dir/work/$name.log"
    return 1
  fi
}
export -f run_one
export PYTHONPATH="$here/scripts${PYTHONPATH:+:$PYTHONPATH}"

status=0
results="$work/results.txt"
# Each line of fuzzers.txt: "<program> <seed corpus folder>".
xargs -P "$jobs" -L 1 bash -c 'run_one "$0" "$1" '"$seconds"' '"$dir"'' <"$dir/fuzzers.txt" | tee "$results" || status=1
passed=$(grep -c ': ok' "$results" || true)
failed=$(grep -c ': FAILED' "$results" || true)
echo "fuzz: ${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ] || status=1
exit "$status"
