#!/usr/bin/env bash
# Cost of the extension with the default pack on real applications: DokuWiki and MediaWiki
# behind php-fpm and nginx (tests/apps/run-apps.php), requests per second and latency with ab,
# without the extension and with either rule source, interleaved round by round, opcache on.
#
#   scripts/app-bench.sh [SECONDS_PER_CELL [ROUNDS [CONCURRENCY]]]     (defaults 3, 5, 1)
#   scripts/app-bench.sh --paired N       N single requests per page and master, in turn
#   scripts/app-bench.sh --serve          keep the applications served for a profiler
#
# Builds a Release tree in build-bench/ first. Prints the page check's summary and the table.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = --serve ]; then
    mode=(--serve)
elif [ "${1:-}" = --paired ]; then
    mode=(--paired "${2:-300}")
else
    mode=(--bench "${1:-3}" --rounds "${2:-5}" --concurrency "${3:-1}")
fi
"$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF -DZARN_BENCH=OFF > /dev/null
cmake --build "$here/build-bench" --target zarn_php zarn-pack pd-combined-compile > /dev/null
mkdir -p "$here/build-bench/apps"
php8.2 -n "$here/tests/apps/run-apps.php" --php "$(command -v php8.2)" \
    --ext "$here/build-bench/php-ext/zarn.so" --pack "$here/build-bench/packer/zarn-pack" \
    --compile "$here/build-bench/tool/pd-combined-compile" --source "$here" --work "$here/build-bench/apps" \
    "${mode[@]}" | grep --line-buffered -v '^\(page\|block\) '
