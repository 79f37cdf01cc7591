#!/usr/bin/env bash
# The pack builder's cost as packs grow: generates realistic pack sources (zarn-packgen: 2-3
# regular expressions per rule over 8 functions) of each size and times zarn-pack on them,
# several runs each, with GNU time's wall clock and peak resident memory.
#
#   scripts/bench-builder.sh [--sizes "10 100 1000 10000"] [--runs N] [--jobs N] [--build DIR] [--out FILE]
#
# Rows per size:
#   pd     zarn-pack --only pd on the whole source: the pd database (Hyperscan and PCRE)
#   rules  zarn-pack --only rules on a source of the rules file's sections alone: the rules
#          file and its mmap dump (PCRE, the region allocator, the dumper)
# Each figure is min / median / max over the runs. The 100,000-rule size takes minutes and
# gigabytes: it is never run by CI (scripts/test.sh runs the generator at a small size only).
set -euo pipefail
cd "$(dirname "$0")/.."

sizes="10 100 1000 10000"
runs=3
jobs=""
build=build-bench
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --jobs) jobs="-j$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    *) echo "usage: $0 [--sizes \"10 100 ...\"] [--runs N] [--jobs N] [--build DIR] [--out FILE]" >&2; exit 2 ;;
  esac
done

if [ ! -x "$build/packer/zarn-pack" ] || [ ! -x "$build/bench/packgen/zarn-packgen" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF >/dev/null
  cmake --build "$build" --target zarn-pack zarn-packgen >/dev/null
fi
pack="$build/packer/zarn-pack"
gen="$build/bench/packgen/zarn-packgen"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# min / median / max of the numbers on standard input
spread() { sort -g | awk '{v[NR]=$1} END {printf "%s / %s / %s", v[1], v[int((NR+1)/2)], v[NR]}'; }
mib() { awk '{printf "%.1f\n", $1/1024}'; }
size_of() { if [ -e "$1" ]; then stat -c %s "$1" | awk '{printf "%.2f MB", $1/1e6}'; else echo "-"; fi; }

report() {
  printf '%s\n' "$@"
  if [ -n "$out" ]; then printf '%s\n' "$@" >>"$out"; fi
}

[ -n "$out" ] && : >"$out"
report "| rules | what | wall s (min / median / max) | peak MiB (min / median / max) | output |" \
       "|---:|---|---|---|---|"
for n in $sizes; do
  "$gen" "$n" "$work/full.yaml"
  "$gen" "$n" "$work/rules.yaml" --only rules
  src_mb=$(size_of "$work/full.yaml")
  for kind in pd rules; do
    src="$work/full.yaml"
    [ "$kind" = rules ] && src="$work/rules.yaml"
    : >"$work/times"
    for _ in $(seq "$runs"); do
      rm -rf "$work/root"
      /usr/bin/time -o "$work/t" -f "%e %M" "$pack" $jobs --only "$kind" "$src" "$work/root" >/dev/null
      cat "$work/t" >>"$work/times"
    done
    wall=$(awk '{print $1}' "$work/times" | spread)
    peak=$(awk '{print $2}' "$work/times" | mib | spread)
    if [ "$kind" = pd ]; then
      files=".rules.v2 $(size_of "$work/root/usr/share/zarn-php-opts/.rules.v2") (source $src_mb)"
    else
      files=".rules $(size_of "$work/root/usr/share/zarn-php-opts/.rules"), .rulesdump $(size_of "$work/root/usr/share/zarn-php-opts/.rulesdump") (source $(size_of "$src"))"
    fi
    report "| $n | $kind | $wall | $peak | $files |"
  done
done
