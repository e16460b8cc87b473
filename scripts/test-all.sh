#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal
# build and an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup-deps.sh"

jobs="$(nproc)"
status=0

"$here/scripts/format-check.sh"

for flavour in release asan; do
  echo "=== build: $flavour"
  "$here/scripts/build.sh" "$flavour"
  echo "=== tests: $flavour"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  if ! ctest --test-dir "$here/build/$flavour" -j "$jobs" --output-on-failure --timeout 600; then
    status=1
  fi
done

if [ -f "$here/ui/package.json" ]; then
  echo "=== front end"
  (cd "$here/ui" && npm test) || status=1
fi

exit "$status"
