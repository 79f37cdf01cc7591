#!/usr/bin/env bash
# The main job on the built-in example data, inside a temporary root (nothing is written to
# the system directories):
#   1. zarn-pack builds every data file of the example rule pack (examples/pack.yaml), and the
#      filter compiler compiles the pack's exclusion list and test-matches two paths;
#   2. zarn-replay replays the example traces (examples/traces/) as a PHP worker would run
#      them, once with the pd database and once with the rules files, and prints what the
#      library decided for every request and hooked call.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target zarn-pack pd-combined-compile zarn-replay >/dev/null

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export ZARN_ROOT="$root"

echo "== zarn-pack examples/pack.yaml"
build/packer/zarn-pack examples/pack.yaml "$root"
(cd "$root" && find . -type f ! -path './marks/*' -printf '%10s  %P\n' | sort -k2)
echo "$(find "$root/marks" -type f | wc -l) danger marks in marks/"
: >"$root/usr/share/zarn-php-opts/.zarn-lock"

echo
echo "== pd-combined-compile (exclusion list: $(wc -l <"$root/etc/sysconfig/tessark/malware-filters-admin-conf/pd-combined.txt") patterns)"
for subject in /tmp/sess_1f2e.php /var/www/shop/index.php; do
  build/tool/pd-combined-compile "$subject"
done

traces=(examples/traces/*.jsonl)
for source in pd rules; do
  echo
  echo "== zarn-replay --source $source --explain ${traces[*]}"
  build/replay/zarn-replay --root "$root" --source "$source" --explain "${traces[@]}"
done
