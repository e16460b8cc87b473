#!/usr/bin/env bash
# Builds the libFuzzer harnesses (scripts/build.sh fuzz) and runs each of them
# for a while, all at once, on a copy of its seed corpus.
#   scripts/fuzz.sh [seconds per harness]    (default 20)
# A crash, a leak, a sanitizer report or a timeout fails the run; the input
# that caused it is kept in build/fuzz/findings/<harness>/.
# KV_FUZZ_JOBS sets how many harnesses run at once (default: half the cores).
# Inputs are at most as long as the number in tests/<module>/fuzz/<name>.max_len
# (the reader's own limits and a little past them), else 64 KiB; inputs at
# those limits, written by tests/<module>/fuzz/<name>_seeds.py into the folder
# it is given, are read once before the harness runs.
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
  local corpus="$dir/work/$name" limits="$dir/work/$name.limits" findings="$dir/findings/$name"
  local max_len=65536 limit_file="${seeds%_corpus}.max_len" generator="${seeds%_corpus}_seeds.py"
  [ -f "$limit_file" ] && max_len="$(tr -dc 0-9 <"$limit_file")"
  # An input is given 10 s, and 3 s more for each MiB the harness may be
  # given: instrumented readers take about a second for each MiB of a body at
  # their limit.
  local options=(-timeout="$(( 10 + 3 * max_len / 1048576 ))" -rss_limit_mb=2048 -max_len="$max_len")
  mkdir -p "$corpus" "$limits" "$findings"
  [ -d "$seeds" ] && cp -r "$seeds/." "$corpus/"
  # The seeds at the reader's limits (some of 16 MiB, too large to keep in the
  # repository) are written here and each read once: in the corpus, they and
  # the inputs made from them would take nearly all of the run.
  if [ -f "$generator" ]; then
    if ! python3 "$generator" "$limits"; then
      echo "$name: FAILED (seeds not written by $generator)"
      return 1
    fi
    if ! "$dir/bin/$name" "${options[@]}" "$limits"/* >"$dir/work/$name.limits.log" 2>&1; then
      echo "$name: FAILED at its limits (log: $dir/work/$name.limits.log, inputs in $limits)"
      tail -n 40 "$dir/work/$name.limits.log"
      return 1
    fi
  fi
  if ( cd "$findings" && "$dir/bin/$name" -max_total_time="$seconds" "${options[@]}" -print_final_stats=1 "$corpus" \
        >"$dir/work/$name.log" 2>&1 ); then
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
