--TEST--
Log mode: every call runs and each hit goes to PHP's log
--EXTENSIONS--
zarn
--INI--
zarn.root=${ZARN_TEST_ROOT}
zarn.marks_dir=${ZARN_TEST_ROOT}/marks
zarn.groups=1,2,3,4
zarn.mode=log
error_log=${ZARN_TEST_LOGS}/log_mode.log
log_errors=1
--FILE--
<?php
require __DIR__ . '/zarn_test.inc';
$out = zt_out();
zt_try('PHP code stored as a .php file', fn() => file_put_contents("$out/logged.php", '<?php echo 1;'));
var_dump(file_exists("$out/logged.php"));
zt_try('eval of base64-decoded code', function () { eval(base64_decode('ZWNobyAiZGVjb2RlZCBldmFsIHJhblxuIjs=')); });
// A datagram socket: connecting sends nothing, so no mail server is reached.
zt_try('mail port through fsockopen', function () { var_dump(is_resource(fsockopen('udp://127.0.0.1', 25))); });
zt_try('include of a marked file', fn() => include zt_marked());
zt_print_log();
?>
--EXPECT--
PHP code stored as a .php file: ran
bool(true)
decoded eval ran
eval of base64-decoded code: ran
bool(true)
mail port through fsockopen: ran
marked file ran
include of a marked file: ran
zarn: logged rule 10002 (PHP code written to a file by a script) on file_put_contents() in T/log_mode.php [Common recognizer]
zarn: logged rule 10003 (Evaluation of base64-decoded text) on eval in T/log_mode.php [Common recognizer]
zarn: logged rule 10007 (Direct connection to a mail port) on fsockopen() in T/log_mode.php [Common recognizer]
zarn: logged rule 10012 (Inclusion of a file marked dangerous) on include in T/log_mode.php [Common recognizer]
