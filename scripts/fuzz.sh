#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan + UBSan (build-fuzz/) and runs them.
#
#   scripts/fuzz.sh [TARGET...]
#       Short mode: every target (or the named ones) in turn over its seeds and working
#       corpus for FUZZ_SECONDS seconds (default 20). Exits 1 if any of them finds something.
#   scripts/fuzz.sh --long SECONDS [--jobs J] [--runs N] [TARGET...]
#       Long mode: every target (or the named ones, in the order named: slowest first) in
#       parallel, J at a time (default half the cores), each for SECONDS or until N
#       executions, whichever comes first. Prints one table (executions, executions per
#       second, corpus, coverage and its gain, findings) and exits 1 on any finding or failed
#       run. Run it under `nice -n 19` on a shared machine.
#   scripts/fuzz.sh --table [TARGET...]
#       Prints the table of the last long run again from its logs (all findings counted).
#   scripts/fuzz.sh --merge [TARGET...]
#       Minimises each target's working corpus into its seed folder (-merge=1): only inputs
#       that add coverage to the seeds, and only small ones, are added, under found/.
#
# A target fuzz/<module>/fuzz_<name>.cpp takes its seeds from fuzz/<module>/corpus/<name>/ and
# extra libFuzzer flags (one a line, # comments) from fuzz/<module>/fuzz_<name>.options when
# that file exists. Its working corpus, logs and findings (crash-, leak-, timeout-, oom-
# files) are kept in fuzz-out/<name>/. TARGET is <name>, fuzz_<name> or <module>/<name>.
# The targets write their scratch files under TMPDIR, which points into /dev/shm when there
# is one: on a disk the file writes, not the code, set the pace.
set -euo pipefail
# The whole script is one block, read before it runs: bash reads a script as it goes, and a
# long run would otherwise go on with whatever an edit or checkout puts at its offset.
{
cd "$(dirname "$0")/.."

usage()
{
  sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

mode=short
long_seconds=0
runs=0
cores=$(nproc 2>/dev/null || echo 2)
jobs=$(( cores / 2 > 0 ? cores / 2 : 1 ))
merge_file_limit=16384   # bytes: larger working inputs never go into the seed folders
seed_folder_warn=409600  # bytes: a seed folder beyond this is reported as too big
wanted=()
while [ $# -gt 0 ]; do
  case "$1" in
    --long) [ $# -ge 2 ] || usage; mode=long; long_seconds=$2; shift 2 ;;
    --jobs) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
    --merge|--minimise|--minimize) mode=merge; shift ;;
    --table) mode=table; shift ;;
    -h|--help) usage ;;
    -*) echo "fuzz: unknown option $1" >&2; usage ;;
    *) wanted+=("$1"); shift ;;
  esac
done
for n in "$long_seconds" "$jobs" "$runs"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "fuzz: not a number: $n" >&2; exit 2; }
done
[ "$mode" != long ] || [ "$long_seconds" -gt 0 ] || { echo "fuzz: --long needs SECONDS > 0" >&2; exit 2; }
[ "$jobs" -gt 0 ] || jobs=1

scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZARN_FUZZ=ON -DZARN_SANITIZE=ON \
  -DZARN_TESTS=OFF -DZARN_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz

scratch=$(mktemp -d /dev/shm/zarn-fuzz.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"

# The chosen targets' binaries: all, or the named ones in the order named (in long mode the
# slowest first, so that they get the whole time).
shopt -s nullglob
all=()
for bin in build-fuzz/fuzz/*/fuzz_*; do
  [ -f "$bin" ] && [ -x "$bin" ] && all+=("$bin")
done
bins=()
if [ ${#wanted[@]} -eq 0 ]; then
  bins=("${all[@]}")
fi
for w in "${wanted[@]}"; do
  found=""
  for bin in "${all[@]}"; do
    name=$(basename "$bin"); name=${name#fuzz_}
    module=$(basename "$(dirname "$bin")")
    if [ "$w" = "$name" ] || [ "$w" = "fuzz_$name" ] || [ "$w" = "$module/$name" ]; then found=$bin; fi
  done
  [ -n "$found" ] || { echo "fuzz: unknown target $w" >&2; exit 2; }
  bins+=("$found")
done
[ ${#bins[@]} -gt 0 ] || { echo "fuzz: no targets built" >&2; exit 1; }

target_name() { local n; n=$(basename "$1"); echo "${n#fuzz_}"; }
target_module() { basename "$(dirname "$1")"; }

# The flags of a target's .options file.
target_options()
{
  local file="fuzz/$(target_module "$1")/fuzz_$(target_name "$1").options"
  [ -f "$file" ] || return 0
  sed -e 's/#.*//' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' "$file" | grep -v '^$' || true
}

# Fuzzes one target: fuzz_one BIN LOG SECONDS RUNS; its exit status is libFuzzer's.
fuzz_one()
{
  local bin=$1 log=$2 seconds=$3 count=$4
  local name module work seeds
  name=$(target_name "$bin"); module=$(target_module "$bin")
  work="fuzz-out/$name"; seeds="fuzz/$module/corpus/$name"
  mkdir -p "$work/corpus" "$seeds"
  local -a flags
  mapfile -t flags < <(target_options "$bin")
  [ "$count" -gt 0 ] && flags+=("-runs=$count")
  "$bin" "${flags[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds" >"$log" 2>&1
}

if [ "$mode" = short ]; then
  seconds="${FUZZ_SECONDS:-20}"
  status=0
  for bin in "${bins[@]}"; do
    name=$(target_name "$bin")
    echo "fuzz: $name for ${seconds}s"
    if ! fuzz_one "$bin" "fuzz-out/$name/log" "$seconds" 0; then
      echo "fuzz: $name FAILED; see fuzz-out/$name/log"; tail -40 "fuzz-out/$name/log"; status=1
    fi
  done
  exit $status
fi

# The bytes the files of a folder hold.
folder_bytes() { find "$1" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }'; }

if [ "$mode" = merge ]; then
  status=0
  printf '%-20s %8s %12s %12s\n' target added "seed bytes" "were"
  for bin in "${bins[@]}"; do
    name=$(target_name "$bin"); module=$(target_module "$bin")
    seeds="fuzz/$module/corpus/$name"; work="fuzz-out/$name/corpus"
    mkdir -p "$seeds" "fuzz-out/$name"
    before=$(folder_bytes "$seeds")
    # libFuzzer merges into its first folder whatever adds coverage to what that folder holds:
    # so it starts with every seed, and what it adds goes to the seed folder's found/ (the
    # files directly in a seed folder are builder output that tests check).
    into="$scratch/merge-$name/into"; small="$scratch/merge-$name/small"
    mkdir -p "$into" "$small"
    find "$seeds" -type f -exec cp -t "$into" {} +
    find "$into" -type f -printf '%f\n' | sort >"$scratch/merge-$name/had"
    [ -d "$work" ] && find "$work" -maxdepth 1 -type f -size -$((merge_file_limit + 1))c -exec cp -t "$small" {} +
    mapfile -t flags < <(target_options "$bin")
    # Edges only (-use_counters=0): inputs that merely run a loop more often stay out.
    if ! "$bin" "${flags[@]}" -merge=1 -use_counters=0 -timeout=10 -rss_limit_mb=2048 \
          -artifact_prefix="fuzz-out/$name/" "$into" "$small" >"fuzz-out/$name/merge.log" 2>&1; then
      echo "fuzz: merging $name FAILED; see fuzz-out/$name/merge.log"; status=1
    fi
    added=0
    while read -r f; do
      mkdir -p "$seeds/found"; mv "$into/$f" "$seeds/found/$f"; added=$((added + 1))
    done < <(find "$into" -type f -printf '%f\n' | sort | comm -23 - "$scratch/merge-$name/had")
    rm -rf "$scratch/merge-$name"
    after=$(folder_bytes "$seeds")
    printf '%-20s %8d %12d %12d\n' "$name" "$added" "$after" "$before"
    if [ "$after" -gt $seed_folder_warn ]; then
      echo "fuzz: $seeds holds $after bytes; keep seed folders small"; status=1
    fi
  done
  exit $status
fi

# Figures of the last status line of a log ("#N ... cov: C ft: F corp: U/S ... exec/s: R").
field() { sed -n "s|.* $2: \([^ ]*\).*|\1|p" <<<"$1"; }
# The table of the long runs' logs; findings are those newer than the file $1 (all without).
print_table()
{
  local since=$1 name work log last first execs rate cov ft cov0 ft0 findings rc note
  local -a newer=()
  [ -n "$since" ] && newer=(-newer "$since")
  status=0
  printf '%-20s %12s %9s %14s %16s %16s %8s\n' target executions "exec/s" corpus "cov (new)" "ft (new)" findings
  for bin in "${bins[@]}"; do
    name=$(target_name "$bin"); work="fuzz-out/$name"; log="$work/long.log"
    if [ ! -f "$log" ]; then printf '%-20s %12s\n' "$name" "(no run)"; continue; fi
    last=$(grep -E '^#[0-9]+' "$log" | grep 'cov:' | tail -1 || true)
    first=$(grep -E '^#[0-9]+.*INITED' "$log" | head -1 || true)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$last")
    [ -n "$rate" ] || rate=$(field "$last" "exec/s")
    cov=$(field "$last" cov); ft=$(field "$last" ft)
    cov0=$(field "$first" cov); ft0=$(field "$first" ft)
    findings=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
      -o -name 'oom-*' \) "${newer[@]}" | wc -l)
    rc=0
    [ -z "$since" ] || rc=$(cat "$scratch/rc-$name" 2>/dev/null || echo '?')
    note=""
    if [ "$findings" -gt 0 ] || [ "$rc" != 0 ]; then status=1; [ "$rc" != 0 ] && note=" (exit $rc)"; fi
    printf '%-20s %12s %9s %14s %16s %16s %8s%s\n' "$name" "${execs:-?}" "${rate:-?}" \
      "$(field "$last" corp)" "${cov:-?} (+$(( ${cov:-0} - ${cov0:-0} )))" \
      "${ft:-?} (+$(( ${ft:-0} - ${ft0:-0} )))" "$findings" "$note"
  done
  if [ $status -ne 0 ]; then
    echo "fuzz: findings (or failed runs); see fuzz-out/<target>/long.log:"
    find fuzz-out -maxdepth 2 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) \
      "${newer[@]}" | sed 's/^/  /'
  fi
}

if [ "$mode" = table ]; then
  print_table ""
  exit $status
fi
# Long mode: J targets at a time, each its own process.
stamp="$scratch/started"
touch "$stamp"
sleep 1   # findings of this run are the files newer than the stamp
echo "fuzz: ${#bins[@]} targets, ${long_seconds}s each$([ "$runs" -gt 0 ] && echo " or $runs runs"), $jobs at a time"
for bin in "${bins[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  name=$(target_name "$bin")
  mkdir -p "fuzz-out/$name"
  ( rc=0; fuzz_one "$bin" "fuzz-out/$name/long.log" "$long_seconds" "$runs" || rc=$?; echo $rc >"$scratch/rc-$name" ) &
done
wait || true

print_table "$stamp"
exit $status
}
