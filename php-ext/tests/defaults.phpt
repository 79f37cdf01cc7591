--TEST--
Defaults that protect: with only zarn.root set, every group of the rule set is checked and the marks under the root are used
--EXTENSIONS--
zarn
--INI--
zarn.root=${ZARN_TEST_ROOT}
error_log=${ZARN_TEST_LOGS}/defaults.log
log_errors=1
--FILE--
<?php
require __DIR__ . '/settings_child.inc';
echo ini_get('zarn.groups') === '' ? "zarn.groups not set\n" : "zarn.groups set\n";
?>
--EXPECT--
eval of base64-decoded code: blocked 10003 (eval blocked by rule 10003: Evaluation of base64-decoded text)
PHP code stored as a .php file: blocked 10002 (file_put_contents() blocked by rule 10002: PHP code written to a file by a script)
include of a marked file: blocked 10012 (include blocked by rule 10012: Inclusion of a file marked dangerous)
zarn protection => enabled
Mode => block
Groups checked => every group: 1,2,3,4
Level => 0
Marks directory => ROOT/marks
Fail closed => off
zarn.groups not set
