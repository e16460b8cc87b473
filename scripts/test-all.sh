#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal
# build and an AddressSanitizer + UndefinedBehaviorSanitizer build; then each
# libFuzzer harness briefly (scripts/fuzz.sh) and the front end's tests.
# Ends with one line "N passed, N failed" over all runs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup-deps.sh"

jobs="$(nproc)"
status=0
passed=0
failed=0
logs="$here/build/test-logs"
mkdir -p "$logs"

"$here/scripts/format-check.sh"

count_ctest() {
  # "100% tests passed, 0 tests failed out of 58"
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1 || true)
  if [ -n "$line" ]; then
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.*failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
}

for flavour in release asan; do
  echo "=== build: $flavour"
  "$here/scripts/build.sh" "$flavour"
  echo "=== tests: $flavour"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  if ! ctest --test-dir "$here/build/$flavour" -j "$jobs" --output-on-failure --timeout 600 2>&1 | tee "$logs/ctest-$flavour.log"; then
    status=1
  fi
  count_ctest "$logs/ctest-$flavour.log"
done

echo "=== fuzzing"
# Every libFuzzer harness for 20 s, several at once; a crash fails the run.
if ! "$here/scripts/fuzz.sh" 20 2>&1 | tee "$logs/fuzz.log"; then
  status=1
fi
if line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed' "$logs/fuzz.log" | tail -n 1); then
  passed=$((passed + $(sed -E 's/^fuzz: ([0-9]+) passed.*/\1/' <<<"$line")))
  failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")))
else
  failed=$((failed + 1))
fi

if [ -f "$here/ui/package.json" ]; then
  echo "=== front end"
  if ! (cd "$here/ui" && npm test) 2>&1 | tee "$logs/ui.log"; then
    status=1
  fi
  # Vitest prints "Tests  67 passed (67)" or "Tests  2 failed | 65 passed (67)".
  while read -r line; do
    p=$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
    f=$(grep -oE '[0-9]+ failed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
    passed=$((passed + p))
    failed=$((failed + f))
  done < <(sed 's/\x1b\[[0-9;]*m//g' "$logs/ui.log" | grep -E '^ *Tests +[0-9]')
fi

[ "$failed" -eq 0 ] || status=1
echo "${passed} passed, ${failed} failed"
exit "$status"
