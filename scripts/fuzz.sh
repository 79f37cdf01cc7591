#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan + UBSan and runs each one over its seed
# corpus for FUZZ_SECONDS seconds (default 20). A target fuzz/<module>/fuzz_<name> takes its
# seeds from fuzz/<module>/corpus/<name>/; what it finds goes to fuzz-out/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
seconds="${FUZZ_SECONDS:-20}"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZARN_FUZZ=ON -DZARN_SANITIZE=ON \
  -DZARN_TESTS=OFF -DZARN_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz

status=0
shopt -s nullglob
for bin in build-fuzz/fuzz/*/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin"); name=${name#fuzz_}
  module=$(basename "$(dirname "$bin")")
  seeds="fuzz/$module/corpus/$name"
  work="fuzz-out/$name"
  mkdir -p "$work/corpus" "$seeds"
  echo "fuzz: $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$work/" "$work/corpus" "$seeds" >"$work/log" 2>&1; then
    echo "fuzz: $name FAILED; see $work/log"; tail -40 "$work/log"; status=1
  fi
done
exit $status
