#!/usr/bin/env bash
# Installs what is missing, builds the two programs (no tests, no benchmarks)
# and starts the agent.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup-deps.sh"
"$here/scripts/build.sh" release kestro-vadu kestro-edit-crash-handler
exec "$here/build/release/bin/kestro-vadu" "$@"
