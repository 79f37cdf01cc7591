#!/bin/bash
# Runs the extension's .phpt tests against rule sets built by zarn-pack in a temporary
# directory, once with the pd database and once with the rules file.
#
#   run-phpt.sh PHP ZARN_SO ZARN_PACK PD_COMBINED_COMPILE SOURCE_DIR RUN_TESTS_PHP
#
# The example pack names its scripts under /var/www/; the tests use a copy whose paths
# point into the temporary tree instead. The example also treats every file under /tmp,
# /var/tmp and /dev/shm as a place no code may come from; in the copy that covers only files
# lying directly in those directories, so that a temporary tree under /tmp is an ordinary
# site.
#
# ZARN_TEST_VALGRIND=1 runs every test process under valgrind's memcheck (PHP's own allocator
# switched off), which stands in for the sanitizer build here.
set -euo pipefail

php=$1 ext=$2 pack=$3 compile=$4 src=$5 run_tests=$6

work=$(mktemp -d)
trap '[ -n "${ZARN_TEST_KEEP:-}" ] || rm -rf "$work"' EXIT
www=$work/www
mkdir -p "$www/site/tools" "$www/site/wp-includes/js/tinymce/plugins" "$work/logs" "$work/out" "$work/t"

sed -e "s#/var/www/#$www/#g" \
    -e 's#\^/(tmp|var/tmp|dev/shm)/#^/(tmp|var/tmp|dev/shm)/[^/]+$#g' \
    "$src/examples/pack.yaml" > "$work/pack.yaml"

build_pack() {  # SOURCE ROOT [zarn-pack options...]
    local source=$1 root=$2
    shift 2
    "$pack" "$@" "$source" "$root" > /dev/null
    ZARN_ROOT=$root "$compile" > /dev/null
}
build_root() {  # ROOT [zarn-pack options...]
    build_pack "$work/pack.yaml" "$@"
}
build_root "$work/root-pd"
build_root "$work/root-rules" --only rules,script-rules,whitelists,marks,exclusions
# A rule set that hooks include but not eval, from both rule sources.
build_pack "$src/php-ext/tests/no_eval_pack.yaml" "$work/root-noeval-pd"
build_pack "$src/php-ext/tests/no_eval_pack.yaml" "$work/root-noeval-rules" --only rules
# Rules on methods of internal classes (methods.phpt), for each rule source; the warnings
# about the two names this PHP lacks are the point.
build_pack "$src/php-ext/tests/methods.yaml" "$work/methods-pd" 2> "$work/methods-warnings.txt"
build_pack "$src/php-ext/tests/methods.yaml" "$work/methods-rules" --only rules 2> "$work/methods-warnings.txt"
# A rule set whose only rules file is damaged: cut short, with no mmap dump beside it.
build_root "$work/root-broken" --only rules,whitelists,exclusions --no-mmap
rules=$work/root-broken/usr/share/zarn-php-opts/.rules
head -c $(( $(stat -c %s "$rules") / 2 )) "$rules" > "$rules.cut" && mv "$rules.cut" "$rules"

# A file a scan marked dangerous (the pack carries its mark).
printf '<?php echo "marked file ran\\n";\n' > "$www/site/wp-includes/js/tinymce/plugins/wp-cache.php"
printf '<?php echo "plain include ran\\n";\n' > "$www/site/plain.php"

# PHP's runner writes a helper script beside itself: it runs from a copy in the work tree.
cp "$run_tests" "$work/run-tests.php"
run_tests=$work/run-tests.php
cp "$src"/php-ext/tests/*.phpt "$src"/php-ext/tests/*.inc "$src"/php-ext/tests/*.yaml "$work/t/"

export ZARN_TEST_EXT=$ext ZARN_TEST_WWW=$www ZARN_TEST_OUT=$work/out ZARN_TEST_LOGS=$work/logs
export ZARN_TEST_BROKEN=$work/root-broken ZARN_TEST_PHP=$php ZARN_TEST_PACK=$pack ZARN_TEST_COMPILE=$compile
export NO_INTERACTION=1 TEST_PHP_EXECUTABLE=$php
memcheck=()
if [ -n "${ZARN_TEST_VALGRIND:-}" ]; then
    memcheck=(-m -d pcre.jit=0 -d zarn.jit=0)  # JIT code is opaque to memcheck
    export USE_ZEND_ALLOC=0 ZEND_DONT_UNLOAD_MODULES=1
    export VALGRIND_OPTS="--suppressions=$src/php-ext/tests/valgrind.supp ${VALGRIND_OPTS:-}"
fi
# Each rule source with opcache off, with its shared memory cache, and with its file cache
# only (compiled scripts kept on disk between processes, as across a restart).
opcache_modes=(off shm file)
opcache_args() {  # MODE
    case $1 in
        off) ;;
        shm) echo "-d zend_extension=opcache -d opcache.enable_cli=1" ;;
        file) mkdir -p "$work/opcache"
              echo "-d zend_extension=opcache -d opcache.enable_cli=1 -d opcache.file_cache=$work/opcache -d opcache.file_cache_only=1" ;;
    esac
}
status=0
for mode in "${opcache_modes[@]}"; do
for source in pd rules; do
    export ZARN_TEST_SOURCE=$source ZARN_TEST_ROOT=$work/root-$source ZARN_TEST_NOEVAL=$work/root-noeval-$source
    export ZARN_TEST_METHODS=$work/methods-$source
    rm -rf "$work/out"/* "$work/logs"/*
    echo "== rule source: $source, opcache: $mode"
    # shellcheck disable=SC2046
    "$php" -n "$run_tests" "${memcheck[@]}" -q --no-color -n -p "$php" $(opcache_args "$mode") -d extension=sockets \
        -d "extension=$ext" -d "zarn.root=$ZARN_TEST_ROOT" --show-diff -W "$work/status-$source-$mode" "$work/t" \
        > "$work/run-$source-$mode.txt" 2>&1 || true
    cat "$work/status-$source-$mode"
    if grep -qv '^\(PASSED\|SKIPPED\)' "$work/status-$source-$mode" || ! grep -q '^PASSED' "$work/status-$source-$mode"; then
        cat "$work/run-$source-$mode.txt"
        status=1
    fi
done
done
exit $status
