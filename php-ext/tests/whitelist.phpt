--TEST--
A script the rules whitelist names runs the calls other scripts may not make
--EXTENSIONS--
zarn
--INI--
zarn.root=${ZARN_TEST_ROOT}
zarn.marks_dir=${ZARN_TEST_ROOT}/marks
zarn.groups=1,2,3,4
error_log=${ZARN_TEST_LOGS}/whitelist.log
log_errors=1
--FILE--
<?php
require __DIR__ . '/zarn_test.inc';
$out = zt_out();
// The whitelist holds every rule for this script.
$tool = zt_www() . '/site/tools/maintenance.php';
zt_write_php($tool, <<<'PHP'
<?php
$out = getenv('ZARN_TEST_OUT');
var_dump(file_put_contents("$out/cache.php", '<?php return 1;') > 0);
eval(base64_decode('ZWNobyAiZGVjb2RlZCBldmFsIHJhblxuIjs='));
include getenv('ZARN_TEST_WWW') . '/site/wp-includes/js/tinymce/plugins/wp-cache.php';
var_dump(is_resource(fsockopen('udp://127.0.0.1', 25)));
PHP);
zt_try('maintenance script', fn() => include $tool);
var_dump(file_exists("$out/cache.php"));
// Back in this script, the same call is stopped again.
zt_try('the same call from here', fn() => file_put_contents("$out/again.php", '<?php return 1;'));
zt_print_log();
?>
--EXPECT--
bool(true)
decoded eval ran
marked file ran
bool(true)
maintenance script: ran
bool(true)
the same call from here: blocked 10002 (file_put_contents() blocked by rule 10002: PHP code written to a file by a script)
zarn: blocked rule 10002 (PHP code written to a file by a script) on file_put_contents() in T/whitelist.php [Common recognizer]
