#!/usr/bin/env bash
# The main job on the built-in example data, inside a temporary root (nothing is written to
# the system directories): the filter compiler joins the example exclusion list, compiles it
# and test-matches a few script paths against the stored pattern.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build >/dev/null

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export ZARN_ROOT="$root"
list="$root/etc/sysconfig/tessark/malware-filters-admin-conf/pd-combined.txt"
compiled="$root/usr/share/zarn-php-opts/pd-combined-compiled"
mkdir -p "$(dirname "$list")" "$(dirname "$compiled")"
cp examples/pd-combined.txt "$list"

echo "== exclusion list (examples/pd-combined.txt)"
cat "$list"
echo "== pd-combined-compile"
for subject in /var/www/shop/wp-content/cache/page-1.php /var/www/shop/uploads/shell.php \
               /srv/app/views/index.tpl.php; do
  build/tool/pd-combined-compile "$subject"
done
echo "== stored pattern: $(stat -c '%s bytes, mode %a' "$compiled")"
