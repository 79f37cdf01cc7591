#!/usr/bin/env bash
# Builds in release mode and runs every benchmark (bench/<module>/bench_*).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF >/dev/null
cmake --build build-bench
shopt -s nullglob
for bin in build-bench/bench/*/bench_*; do
  [ -x "$bin" ] && "$bin" "$@"
done
