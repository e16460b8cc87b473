#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh [release|debug|asan|fuzz] [target...]   (default: release, everything)
# fuzz: clang with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer;
# the programs fuzz_<name> of the harnesses (tests/<module>/fuzz/), no tests.
# KV_BUILD_JOBS sets the number of parallel build jobs (default: all cores).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
flavour="${1:-release}"
shift || true
case "$flavour" in
  release) dir="$here/build/release"; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  debug)   dir="$here/build/debug";   args=(-DCMAKE_BUILD_TYPE=Debug) ;;
  asan)    dir="$here/build/asan";    args=(-DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_BUILD_BENCH=OFF) ;;
  fuzz)    dir="$here/build/fuzz";    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14
                                             -DCMAKE_CXX_COMPILER=clang++-14 -DKV_FUZZ=ON -DKV_BUILD_TESTS=OFF
                                             -DKV_BUILD_BENCH=OFF -DKV_EMBED_UI=OFF) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
jobs="${KV_BUILD_JOBS:-$(nproc)}"
targets=()
[ "$#" -gt 0 ] && targets=(--target "$@")
cmake -S "$here" -B "$dir" -G Ninja -DKV_WERROR=ON "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" "${targets[@]}"
