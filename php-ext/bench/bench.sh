#!/bin/bash
# Measures the extension in one run: the same scripts without it and with it, over packs of
# 1, 25 and 1,000 rules on one hooked function, with the pd database and with the rules file.
#
#   php-ext/bench/bench.sh [BUILD_DIR]      (a Release build: cmake -DCMAKE_BUILD_TYPE=Release)
#
# Environment: REPEAT (runs per configuration, default 5; the median is reported),
# PROCS (processes for the memory figure, default 16), PHP (default php8.2).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
php=${PHP:-php8.2}
repeat=${REPEAT:-5}
procs=${PROCS:-16}
ext=$build/php-ext/zarn.so
pack=$build/packer/zarn-pack

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for n in 1 25 1000; do
    "$php" -n "$here/make_pack.php" $n > "$work/pack-$n.yaml"
    "$pack" --only rules,pd "$work/pack-$n.yaml" "$work/pd-$n" > /dev/null
    "$pack" --only rules "$work/pack-$n.yaml" "$work/rules-$n" > /dev/null
done
# The 1,000 rules spread over eight functions (125 on base64_decode), rules file only.
"$php" -n "$here/make_pack.php" 1000 spread > "$work/pack-spread-1000.yaml"
"$pack" --only rules "$work/pack-spread-1000.yaml" "$work/rules-spread-1000" > /dev/null

# run CONFIG SCRIPT [ARGS]: one run; CONFIG is "none" or SOURCE-N.
run() {
    local config=$1
    shift
    if [ "$config" = none ]; then
        "$php" -n "$@"
    else
        "$php" -n -d "extension=$ext" -d "zarn.root=$work/$config" "$@"
    fi
}

calc() { awk "BEGIN {print $1}"; }

# range FILE: the lowest and highest "hooked - bare" of the runs in FILE, as "MIN-MAX".
range() {
    paste <(grep '^hooked ' "$1" | awk '{print $2}') <(grep '^bare ' "$1" | awk '{print $2}') |
        awk '{d = $1 - $2; if (NR == 1 || d < lo) lo = d; if (NR == 1 || d > hi) hi = d} END {printf "%.1f-%.1f", lo, hi}'
}

# median KEY FILE: the median of the values of KEY in FILE.
median() {
    grep "^$1 " "$2" | awk '{print $2}' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'
}

configs="none pd-1 rules-1 pd-25 rules-25 pd-1000 rules-1000 rules-spread-1000"
for ((r = 0; r < repeat; ++r)); do
    for c in $configs; do
        # The rules file walks its rules one by one: 1,000 of them take long enough per
        # call that one loop of 100,000 calls is plenty.
        passes=5
        [ $c = rules-1000 ] && passes=1
        run $c "$here/hooked_loop.php" $passes >> "$work/hooked-$c"
        # A few percent is the figure here, so this cheap script gets more samples.
        for u in 1 2 3; do run $c "$here/unhooked_loop.php" >> "$work/unhooked-$c"; done
        run $c "$here/app.php" >> "$work/app-$c"
    done
done

base_hooked=$(median hooked "$work/hooked-none")
base_bare=$(median bare "$work/hooked-none")
echo "Hooked calls (base64_decode, best of 5 x 100,000 per run, median of $repeat runs), ns per call"
printf '  %-17s %10s %14s %16s   %s\n' config "call" "above bare" "added by zarn" "above bare, lowest-highest run"
printf '  %-17s %10.1f %14.1f %16s   %s\n' none "$base_hooked" "$(calc "$base_hooked - $base_bare")" - \
    "$(range "$work/hooked-none")"
for c in pd-1 rules-1 pd-25 rules-25 pd-1000 rules-1000 rules-spread-1000; do
    h=$(median hooked "$work/hooked-$c")
    b=$(median bare "$work/hooked-$c")
    printf '  %-17s %10.1f %14.1f %16.1f   %s\n' "$c" "$h" "$(calc "$h - $b")" \
        "$(calc "($h - $b) - ($base_hooked - $base_bare)")" "$(range "$work/hooked-$c")"
done

echo "Unhooked calls (best of 5 x 1,000,000 per run, median of $((3 * repeat)) runs), ns per call, and change against no extension"
bi=$(median internal "$work/unhooked-none")
bu=$(median user "$work/unhooked-none")
printf '  %-12s %10s %9s %10s %9s\n' config internal change user change
for c in $configs; do
    i=$(median internal "$work/unhooked-$c")
    u=$(median user "$work/unhooked-$c")
    printf '  %-12s %10.2f %8.1f%% %10.2f %8.1f%%\n' "$c" "$i" "$(calc "100 * ($i - $bi) / $bi")" \
        "$u" "$(calc "100 * ($u - $bu) / $bu")"
done

echo "Application-like request (best of 3 x 1,000 per run), us per request, and change against no extension"
ba=$(median app "$work/app-none")
for c in $configs; do
    a=$(median app "$work/app-$c")
    printf '  %-12s %10.1f %8.1f%%\n' "$c" "$(calc "$a / 1000")" "$(calc "100 * ($a - $ba) / $ba")"
done

# Memory: PROCS processes that load the extension and wait; their Pss against the same
# number of processes without it, and against PROCS private copies of the rule set file.
pss_of() {  # CONFIG: total Pss in kB of PROCS waiting processes
    local dir=$work/mem-$1 pids=() total=0
    mkdir -p "$dir"
    local wait='touch(getenv("READY")); while (!file_exists(getenv("GO"))) usleep(20000);'
    for ((p = 0; p < procs; ++p)); do
        if [ "$1" = none ]; then
            READY=$dir/ready.$p GO=$dir/go "$php" -n -r "$wait" &
        else
            READY=$dir/ready.$p GO=$dir/go "$php" -n -d "extension=$ext" -d "zarn.root=$work/$1" -r "$wait" &
        fi
        pids+=($!)
    done
    while [ "$(ls "$dir" | grep -c '^ready')" -lt "$procs" ]; do sleep 0.1; done
    for pid in "${pids[@]}"; do
        total=$((total + $(awk '/^Pss:/ {print $2}' /proc/$pid/smaps_rollup)))
    done
    touch "$dir/go"
    wait "${pids[@]}"
    echo $total
}
echo "Memory: $procs PHP processes, total Pss in kB"
none=$(pss_of none)
printf '  %-12s %10s\n' none "$none"
for c in pd-1000 rules-1000; do
    total=$(pss_of $c)
    case $c in
        pd-*) file=$work/$c/usr/share/zarn-php-opts/.rules.v2 ;;
        *) file=$work/$c/usr/share/zarn-php-opts/.rulesdump ;;
    esac
    size=$(( $(stat -c %s "$file") / 1024 ))
    printf '  %-12s %10s   added %6s kB; the rule set file is %s kB, %s private copies %s kB\n' \
        "$c" "$total" $((total - none)) "$size" "$procs" $((size * procs))
done
