#!/usr/bin/env bash
# Installs what is missing, builds the agent and starts it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup-deps.sh"
"$here/scripts/build.sh" release
exec "$here/build/release/bin/kestro-vadu" "$@"
