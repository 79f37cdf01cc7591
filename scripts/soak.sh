#!/usr/bin/env bash
# Soak test: rule updates under load.
#
#   scripts/soak.sh [--seconds S] [--workers N] [--source pd|rules|both] [--reload-every K]
#                   [--interval-ms MS] [--build-dir DIR] [--no-build] [--keep DIR]
#
# Builds two versions (A and B) of the soak pack (soak/pack-a.yaml, soak/pack-b.yaml; B without
# an mmap dump, so that loads of B read the plain rules file under the shared lock), works
# out what every line of soak/trace.jsonl gives under each version (and under each mix of one
# version's rules with the other's whitelist, which a worker may load while an update is under
# way: the whitelist is read after the rule set), then replays the trace with N workers for S
# seconds, each releasing and reloading its rule set every K requests, while zarn-update swaps
# A and B into the live root every MS milliseconds. Each result is checked against the
# versions; the report lists requests, reloads, updates, crashes, results of neither version,
# results of another version than the one loaded, torn lines and failed loads. Exits 1 when a
# count that must be 0 is not, or when the workers never saw the second version.
#
# Defaults: 60 s, 16 workers, both sources, reload every 200 requests, an update every 200 ms.
# The long form: nice scripts/soak.sh --seconds 600 (see the README).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=60 workers=16 source=both reload_every=200 interval_ms=200
build="$repo/build" do_build=1 keep=""

usage() {
  sed -n '4,5p' "$0" | sed 's/^# *//' >&2
  exit 2
}
number() { [[ "$2" =~ ^[0-9]+$ && "$2" -gt 0 ]] || { echo "soak: $1 needs a positive number" >&2; exit 2; }; }

while [ $# -gt 0 ]; do
  case "$1" in
    --seconds)      [ $# -ge 2 ] || usage; number "$1" "$2"; seconds=$2; shift 2 ;;
    --workers)      [ $# -ge 2 ] || usage; number "$1" "$2"; workers=$2; shift 2 ;;
    --reload-every) [ $# -ge 2 ] || usage; number "$1" "$2"; reload_every=$2; shift 2 ;;
    --interval-ms)  [ $# -ge 2 ] || usage; [[ "$2" =~ ^[0-9]+$ ]] || usage; interval_ms=$2; shift 2 ;;
    --source)       [ $# -ge 2 ] || usage; source=$2; shift 2 ;;
    --build-dir)    [ $# -ge 2 ] || usage; build=$(cd "$2" && pwd); shift 2 ;;
    --no-build)     do_build=0; shift ;;
    --keep)         [ $# -ge 2 ] || usage; keep=$2; shift 2 ;;
    -h|--help)      usage ;;
    *)              echo "soak: unknown option $1" >&2; usage ;;
  esac
done
case "$source" in
  pd|rules) sources=("$source") ;;
  both)     sources=(rules pd) ;;
  *)        echo "soak: --source takes pd, rules or both" >&2; exit 2 ;;
esac

pack=$build/packer/zarn-pack
replay=$build/replay/zarn-replay
update=$build/soak/zarn-update
check=$build/soak/zarn-soak-check
if [ "$do_build" = 1 ]; then
  [ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ] || cmake -S "$repo" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target zarn-pack zarn-replay zarn-update zarn-soak-check >/dev/null
fi
for tool in "$pack" "$replay" "$update" "$check"; do
  [ -x "$tool" ] || { echo "soak: $tool is missing (build it, or drop --no-build)" >&2; exit 2; }
done

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$(cd "$keep" && pwd)
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-soak.XXXXXX")
fi
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$keep" ] || rm -rf "$work"
}
trap cleanup EXIT

trace=$repo/soak/trace.jsonl
lock_rel=usr/share/zarn-php-opts/.zarn-lock

# The data roots: each version whole, and each version's rule files with the other's whitelist.
# Version B comes without an mmap dump: a worker loads A by mapping its dump and B by reading
# the plain rules file under the shared lock, and every update adds or removes the dump.
make_root() {  # DIR RULES-SOURCE WHITELIST-SOURCE [zarn-pack options]
  rm -rf "$1"
  "$pack" --only rules,pd "${@:4}" "$2" "$1" >/dev/null
  "$pack" --keep-old --only whitelists "$3" "$1" >/dev/null
  touch "$1/$lock_rel"
}
make_root "$work/A" "$repo/soak/pack-a.yaml" "$repo/soak/pack-a.yaml"
make_root "$work/B" "$repo/soak/pack-b.yaml" "$repo/soak/pack-b.yaml" --no-mmap
make_root "$work/A-wlB" "$repo/soak/pack-a.yaml" "$repo/soak/pack-b.yaml"
make_root "$work/B-wlA" "$repo/soak/pack-b.yaml" "$repo/soak/pack-a.yaml" --no-mmap
combos=(A B A-wlB B-wlA)

status=0
for src in "${sources[@]}"; do
  expects=()
  for c in "${combos[@]}"; do
    # Two passes: the checker refuses an expectation whose passes differ.
    "$replay" --root "$work/$c" --source "$src" --quiet --repeat 2 \
      --json "$work/expect-$src-$c.jsonl" "$trace" >"$work/expect-$src-$c.out"
    expects+=(--expect "$c=$work/expect-$src-$c.jsonl")
  done

  live=$work/live-$src
  rm -rf "$live"
  cp -a "$work/A" "$live"
  fifos=()
  for ((i = 0; i < workers; i++)); do
    f=$work/results-$src.jsonl.$i
    rm -f "$f"
    mkfifo "$f"
    fifos+=("$f")
  done
  rm -f "$work/summary-$src.jsonl" "$work/updates-$src.json"

  "$check" tally "${expects[@]}" --out "$work/tally-$src.json" "${fifos[@]}" &
  checker=$!
  pids+=("$checker")
  "$update" --root "$live" --version "$work/A" --version "$work/B" --interval-ms "$interval_ms" \
    --status "$work/updates-$src.json" >"$work/update-$src.out" &
  updater=$!
  pids+=("$updater")

  rc=0
  "$replay" --root "$live" --source "$src" --workers "$workers" --duration "$seconds" \
    --reload-every "$reload_every" --quiet --json "$work/results-$src.jsonl" \
    --summary-json "$work/summary-$src.jsonl" "$trace" >"$work/replay-$src.out" 2>"$work/replay-$src.err" || rc=$?

  kill -TERM "$updater" 2>/dev/null || true
  update_rc=0
  wait "$updater" || update_rc=$?
  # Workers that died before opening their results file leave the checker waiting for them.
  "$check" release "${fifos[@]}"
  tally_rc=0
  wait "$checker" || tally_rc=$?
  pids=()

  report_rc=0
  "$check" report --tally "$work/tally-$src.json" --summary "$work/summary-$src.jsonl" \
    --workers "$workers" --updates "$work/updates-$src.json" --replay-status "$rc" \
    --label "soak, source $src" || report_rc=$?
  sed -n '/^throughput:/p; /[Pp]ss/p' "$work/replay-$src.out" | sed 's/^/  replay: /'
  if [ -s "$work/replay-$src.err" ]; then
    echo "  replay stderr (first lines):"
    head -5 "$work/replay-$src.err" | sed 's/^/    /'
  fi
  if [ "$update_rc" -ne 0 ]; then
    echo "  FAULT: zarn-update ended with status $update_rc"
    report_rc=1
  fi
  if [ "$tally_rc" -ne 0 ]; then
    echo "  FAULT: the checker could not read the results (status $tally_rc)"
    report_rc=1
  fi
  [ "$report_rc" -eq 0 ] || status=1
done
[ -z "$keep" ] || echo "soak: files kept in $work"
exit $status
