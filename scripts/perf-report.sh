#!/usr/bin/env bash
# One table of the performance figures, with the machine it ran on:
#   scripts/perf-report.sh [--quick] [--repetitions N]
# Builds the Release benchmark build (build-bench/, as scripts/bench.sh does), runs the
# benchmarks of the detection engine, the rule store, the region storage and the counters
# with JSON output, and the replay driver over the example traces, then prints the ratios as
# a markdown table. Each benchmark runs N times (default 3) and its median counts; --quick
# runs each once and replays fewer passes. The raw JSON and logs stay in
# build-bench/perf-report/, the table also in build-bench/perf-report/report.md.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,3s/^# \{0,1\}//p' "$0"; }
quick=0
reps=3
while [ $# -gt 0 ]; do
  case "$1" in
  --quick) quick=1 reps=1 ;;
  --repetitions)
    [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || { usage >&2; exit 2; }
    reps=$2
    shift
    ;;
  -h | --help) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
  esac
  shift
done

scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF >/dev/null
cmake --build build-bench >/dev/null
out=build-bench/perf-report
rm -rf "$out"
mkdir -p "$out"
started=$(date +%s)
load_at_start=$(cut -d" " -f1-3 /proc/loadavg)

# Runs one benchmark program with JSON output into $out/NAME.json; its table goes to NAME.log.
bench() {
  local bin=build-bench/bench/$1 name
  name=$(basename "$1")
  shift
  echo "perf-report: $name" >&2
  local extra=()
  [ "$reps" -gt 1 ] && extra=(--benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true)
  if ! "$bin" --benchmark_out="$out/$name.json" --benchmark_out_format=json "${extra[@]}" "$@" \
    >"$out/$name.log" 2>&1; then
    echo "perf-report: $name failed (see $out/$name.log)" >&2
    echo '{"benchmarks":[]}' >"$out/$name.json"
  fi
}

bench detect/bench_detect
bench rules/bench_rule_loading
bench storage/bench_storage
bench context/bench_counters --benchmark_filter='BM_TimeOneRule'

# The value of one benchmark run: its time per iteration in ns, or the named counter; the
# median when the run was repeated. Empty when the run is missing.
val() {
  jq -r --arg n "$2" --arg f "${3:-ns}" '
    def base: sub("/min_time:[0-9.]+"; "") | sub("/manual_time$"; "") | sub("/iterations:[0-9]+$"; "");
    def scale: {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[.time_unit];
    [.benchmarks[] | select((.run_name // .name | base) == $n)] as $runs
    | (($runs | map(select(.aggregate_name == "median")) | first) // ($runs | map(select(.run_type == "iteration")) | first))
    | if . == null then "" elif $f == "ns" then .real_time * scale else (.[$f] // "") end' "$out/$1.json"
}
# a / b with two decimals (none from 100 on), or n/a.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 <= 0) print "n/a";
    else if (a / b >= 100) printf "%.0f", a / b; else printf "%.2f", a / b }'
}
# A time in ns, readable.
t() {
  awk -v x="$1" 'BEGIN {
    if (x == "") print "n/a"; else if (x < 1e3) printf "%.0f ns", x; else if (x < 1e6) printf "%.1f us", x / 1e3;
    else printf "%.2f ms", x / 1e6 }'
}
num() { awk -v x="$1" -v f="$2" 'BEGIN { if (x == "") print "n/a"; else printf f, x }'; }

rows=()
row() { rows+=("| $1 | $2 | $3 |"); }

# Detection: the pd path against the rule-by-rule walk.
for call in 0 1; do
  kind=$([ $call = 0 ] && echo ordinary || echo attack)
  a=$(val bench_detect "BM_PdCheck/10/$call")
  b=$(val bench_detect "BM_PdCheck/10000/$call")
  row "pd check, 10 -> 10,000 rules, $kind call" "within 3x" "$(ratio "$b" "$a")x ($(t "$a") -> $(t "$b"))"
done
for n in 10 100 1000 10000; do
  cells=()
  for call in 0 1; do
    pd=$(val bench_detect "BM_PdCheck/$n/$call")
    walk=$(val bench_detect "BM_RuleWalk/$n/$call")
    cells+=("$(ratio "$walk" "$pd")x ($(t "$pd") vs $(t "$walk"))")
  done
  goal=$([ $n = 1000 ] && echo "at least 20x" || echo "-")
  row "pd check speed-up over the rule walk, $(echo $n | sed -E 's/([0-9])([0-9]{3})$/\1,\2/') rules, ordinary / attack" "$goal" "${cells[0]} / ${cells[1]}"
done
# The call path under four group keys against one, and match_rules over the bare Hyperscan
# scans it makes: both sides timed in alternating pairs, each row with its spread.
echo "perf-report: bench_call_path" >&2
if build-bench/bench/detect/bench_call_path --pairs "$([ $quick = 1 ] && echo 3 || echo 9)" \
  >"$out/bench_call_path.log" 2>&1; then
  while IFS= read -r line; do
    rows+=("$line")
  done < <(grep '^| ' "$out/bench_call_path.log" | grep -v '^| Figure |')
else
  row "call path and match_rules / bare hs_scan" "-" "n/a (bench_call_path failed, see $out/bench_call_path.log)"
fi
# Loading.
lp=$(val bench_rule_loading BM_LoadMmapVersusPlain plain_ms)
lm=$(val bench_rule_loading BM_LoadMmapVersusPlain mmap_ms)
row "zarn_make_global_copy and release of a 10,000-rule set: plain dump / mmap dump" "-" \
  "$(ratio "$lp" "$lm")x ($(num "$lp" "%.2f") ms / $(num "$lm" "%.2f") ms)"
for mib in 1 16 128; do
  p=$(val bench_storage "BM_LoadRestoreDump/$mib")
  m=$(val bench_storage "BM_LoadMmapDump/$mib")
  mbs=$(val bench_storage "BM_LoadRestoreDump/$mib" "MB/s")
  row "region of $mib MiB: plain load / mmap load; plain load rate" "-" \
    "$(ratio "$p" "$m")x ($(t "$p") / $(t "$m")); $(num "$mbs" "%.0f") MB/s"
done

# Memory: 16 processes that load the same mapped rule set.
dump=$(val bench_rule_loading "BM_SharedMappingPss/full_load:1" dump_pss_KiB)
copies=$(val bench_rule_loading "BM_SharedMappingPss/full_load:1" copies_KiB)
proc=$(val bench_rule_loading "BM_SharedMappingPss/full_load:1" process_pss_KiB)
row "16 workers loading one mapped 10,000-rule set: Pss of the mapping, all workers / 16 private copies" "-" \
  "$(ratio "$dump" "$copies")x ($(num "$dump" "%.0f") KiB / $(num "$copies" "%.0f") KiB; whole processes $(num "$proc" "%.0f") KiB)"

# Counters.
for pd in 0 1; do
  kind=$([ $pd = 0 ] && echo "pd check" || echo "rule walk")
  none=$(val bench_detect "BM_Counting/$pd/0")
  off=$(val bench_detect "BM_Counting/$pd/1")
  on=$(val bench_detect "BM_Counting/$pd/2")
  row "$kind (100 rules): counting off / no counter code" "within 1.01x" "$(ratio "$off" "$none")x ($(t "$off") / $(t "$none"))"
  row "$kind (100 rules): counting on / counting off" "-" "$(ratio "$on" "$off")x ($(t "$on") / $(t "$off"))"
done
on=$(val bench_counters "BM_TimeOneRule/on:1/ids:300")
off=$(val bench_counters "BM_TimeOneRule/on:0/ids:300")
row "one rule timing, counting on / off" "-" "$(t "$on") / $(t "$off")"

# Replay throughput over the example traces.
replay=build-bench/replay/zarn-replay
shopt -s nullglob
traces=(examples/traces/*.jsonl)
shopt -u nullglob
if [ ! -x "$replay" ]; then
  row "zarn-replay over the example traces" "-" "n/a (zarn-replay not built)"
elif [ ${#traces[@]} -eq 0 ]; then
  row "zarn-replay over the example traces" "-" "n/a (no examples/traces/*.jsonl)"
else
  echo "perf-report: zarn-replay" >&2
  root=$PWD/$out/replay-root
  build-bench/packer/zarn-pack examples/pack.yaml "$root" >/dev/null
  passes=$([ $quick = 1 ] && echo 2000 || echo 20000)
  for source in pd rules; do
    if last=$("$replay" --root "$root" --source $source --quiet --repeat "$passes" "${traces[@]}" \
      2>"$out/replay-$source.log" | tail -n 1) && [[ "$last" == throughput:* ]]; then
      row "zarn-replay, $passes passes over the example traces, $source rule source" "-" "${last#throughput: }"
    else
      row "zarn-replay over the example traces, $source rule source" "-" "n/a (run failed, see $out/replay-$source.log)"
    fi
  done
  # Memory of 16 workers that load the same files, as the driver measures it.
  if line=$("$replay" --root "$root" --quiet --workers 16 --repeat 10 "${traces[@]}" 2>"$out/replay-workers.log" |
    grep "^rule set in 16 workers:"); then
    row "zarn-replay --workers 16, example pack (pd database): rule set Pss of all workers vs 16 private copies" "-" \
      "${line#rule set in 16 workers: }"
  else
    row "zarn-replay --workers 16" "-" "n/a (run failed, see $out/replay-workers.log)"
  fi
fi

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
{
  echo "Machine: ${cpu:-unknown CPU}, $(nproc) cores online, Linux $(uname -r), $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "Build: Release, commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown);" \
    "$([ "$reps" -gt 1 ] && echo "medians of $reps runs" || echo "one run each");" \
    "load average at the start $load_at_start"
  echo
  echo "| Figure | Goal | Measured |"
  echo "|---|---|---|"
  printf '%s\n' "${rows[@]}"
} | tee "$out/report.md"
echo "perf-report: $(($(date +%s) - started)) s; raw results in $out/" >&2
