#!/usr/bin/env bash
# The main job on the built-in example data, inside a temporary root (nothing is written to
# the system directories):
#   1. zarn-pack builds every data file of the example rule pack (examples/pack.yaml);
#   2. the filter compiler joins the pack's exclusion list, compiles it and test-matches a few
#      script paths against the stored pattern.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target zarn-pack pd-combined-compile >/dev/null

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export ZARN_ROOT="$root"

echo "== zarn-pack examples/pack.yaml"
build/packer/zarn-pack examples/pack.yaml "$root"
(cd "$root" && find . -type f ! -path './marks/*' -printf '%10s  %P\n' | sort -k2)
echo "$(find "$root/marks" -type f | wc -l) danger marks in marks/"

echo
echo "== exclusion list"
cat "$root/etc/sysconfig/tessark/malware-filters-admin-conf/pd-combined.txt"
echo "== pd-combined-compile"
for subject in /var/www/shop/uploads/shell.php /tmp/sess_1f2e.php /var/www/shop/.cache.php \
               /var/www/shop/index.php; do
  build/tool/pd-combined-compile "$subject"
done
compiled="$root/usr/share/zarn-php-opts/pd-combined-compiled"
echo "== stored pattern: $(stat -c '%s bytes, mode %a' "$compiled")"
