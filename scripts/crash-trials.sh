#!/usr/bin/env bash
# Kills the real agent at chosen points of an edit and checks that nothing
# the user saved is lost.
#   scripts/crash-trials.sh COUNT [POINT] [FLAVOUR]
# Without POINT, COUNT trials at points and moments drawn at random; with
# POINT (download, after_a_save, during_the_upload, final_sync, recovery,
# block_upload, second_save, answer, the_lock, unlock, still_open,
# cached_copy), COUNT trials at that point; at still_open the document stays
# open in the editor across the restart (SIGTERM or SIGKILL at a moment drawn
# around a save); at cached_copy a block download is rebuilding a large
# cached copy after a colleague's change.
# FLAVOUR is release (default) or asan; the build must exist.
# KV_CRASH_TRIAL_SEED repeats a run's random choices.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
count="${1:?usage: crash-trials.sh COUNT [POINT] [FLAVOUR]}"
point="${2:-}"
flavour="${3:-release}"
program="$here/build/$flavour/tests/editor/desktop/test_road"
[ -x "$program" ] || { echo "no $program: build it first (scripts/build.sh $flavour test_road)" >&2; exit 2; }
export KV_CRASH_TRIALS="$count"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
if [ -z "$point" ]; then
  exec "$program" --gtest_also_run_disabled_tests --gtest_filter='CrashTrials.DISABLED_at_random_points'
fi
exec "$program" --gtest_filter="CrashTrials.*${point}*"
