--TEST--
Every setting is checked at startup: a value that cannot be used is named in a warning and the value that protects is used
--EXTENSIONS--
zarn
--FILE--
<?php
require __DIR__ . '/zarn_test.inc';
$root = ['zarn.root' => getenv('ZARN_TEST_ROOT')];
$cases = [
    'misspelt mode' => ['zarn.mode' => 'foo'],
    'mode in capitals' => ['zarn.mode' => 'Log'],
    'log mode' => ['zarn.mode' => 'log'],
    'group that is no number' => ['zarn.groups' => 'abc'],
    'group list with holes' => ['zarn.groups' => '1,,x'],
    'one group given' => ['zarn.groups' => '3'],
    'level that is no number' => ['zarn.level' => 'abc'],
    'misspelt on' => ['zarn.enabled' => 'ture'],
    'switched off' => ['zarn.enabled' => 'off'],
    'endless configuration file' => ['zarn.config' => '/dev/zero'],
    'marks directory that is missing' => ['zarn.marks_dir' => getenv('ZARN_TEST_OUT') . '/no-marks'],
];
foreach ($cases as $name => $ini) {
    echo "== $name\n";
    [$text, $status] = zt_php($ini + $root, __DIR__ . '/settings_child.inc');
    echo zt_tidy($text), "status $status\n";
}
?>
--EXPECT--
== misspelt mode
zarn: zarn.mode="foo" is not block or log; using block
zarn: blocked rule 10003 (Evaluation of base64-decoded text) on eval in T/settings_child.inc [Common recognizer]
eval of base64-decoded code: blocked 10003 (eval blocked by rule 10003: Evaluation of base64-decoded text)
zarn: blocked rule 10002 (PHP code written to a file by a script) on file_put_contents() in T/settings_child.inc [Common recognizer]
PHP code stored as a .php file: blocked 10002 (file_put_contents() blocked by rule 10002: PHP code written to a file by a script)
zarn: blocked rule 10012 (Inclusion of a file marked dangerous) on include in T/settings_child.inc [Common recognizer]
include of a marked file: blocked 10012 (include blocked by rule 10012: Inclusion of a file marked dangerous)
zarn protection => enabled
Mode => block
Groups checked => every group: 1,2,3,4
Level => 0
Marks directory => ROOT/marks
Fail closed => off
status 0
== mode in capitals
zarn: zarn.mode="Log" is not block or log; using block
zarn: blocked rule 10003 (Evaluation of base64-decoded text) on eval in T/settings_child.inc [Common recognizer]
eval of base64-decoded code: blocked 10003 (eval blocked by rule 10003: Evaluation of base64-decoded text)
zarn: blocked rule 10002 (PHP code written to a file by a script) on file_put_contents() in T/settings_child.inc [Common recognizer]
PHP code stored as a .php file: blocked 10002 (file_put_contents() blocked by rule 10002: PHP code written to a file by a script)
zarn: blocked rule 10012 (Inclusion of a file marked dangerous) on include in T/settings_child.inc [Common recognizer]
include of a marked file: blocked 10012 (include blocked by rule 10012: Inclusion of a file marked dangerous)
zarn protection => enabled
Mode => block
Groups checked => every group: 1,2,3,4
Level => 0
Marks directory => ROOT/marks
Fail closed => off
status 0
== log mode
zarn: logged rule 10003 (Evaluation of base64-decoded text) on eval in T/settings_child.inc [Common recognizer]
decoded eval ran
eval of base64-decoded code: ran
zarn: logged rule 10002 (PHP code written to a file by a script) on file_put_contents() in T/settings_child.inc [Common recognizer]
PHP code stored as a .php file: ran
zarn: logged rule 10012 (Inclusion of a file marked dangerous) on include in T/settings_child.inc [Common recognizer]
marked file ran
include of a marked file: ran
zarn protection => enabled
Mode => log
Groups checked => every group: 1,2,3,4
Level => 0
Marks directory => ROOT/marks
Fail closed => off
status 0
== group that is no number
zarn: zarn.groups="abc" is not a list of group numbers (such as 1,2,3) or all; checking every group
zarn: blocked rule 10003 (Evaluation of base64-decoded text) on eval in T/settings_child.inc [Common recognizer]
eval of base64-decoded code: blocked 10003 (eval blocked by rule 10003: Evaluation of base64-decoded text)
zarn: blocked rule 10002 (PHP code written to a file by a script) on file_put_contents() in T/settings_child.inc [Common recognizer]
PHP code stored as a .php file: blocked 10002 (file_put_contents() blocked by rule 10002: PHP code written to a file by a script)
zarn: blocked rule 10012 (Inclusion of a file marked dangerous) on include in T/settings_child.inc [Common recognizer]
include of a marked file: blocked 10012 (include blocked by rule 10012: Inclusion of a file marked dangerous)
zarn protection => enabled
Mode => block
Groups checked => every group: 1,2,3,4
Level => 0
Marks directory => ROOT/marks
Fail closed => off
status 0
== group list with holes
zarn: zarn.groups="1,,x" is not a list of group numbers (such as 1,2,3) or all; checking every group
zarn: blocked rule 10003 (Evaluation of base64-decoded text) on eval in T/settings_child.inc [Common recognizer]
eval of base64-decoded code: blocked 10003 (eval blocked by rule 10003: Evaluation of base64-decoded text)
zarn: blocked rule 10002 (PHP code written to a file by a script) on file_put_contents() in T/settings_child.inc [Common recognizer]
PHP code stored as a .php file: blocked 10002 (file_put_contents() blocked by rule 10002: PHP code written to a file by a script)
zarn: blocked rule 10012 (Inclusion of a file marked dangerous) on include in T/settings_child.inc [Common recognizer]
include of a marked file: blocked 10012 (include blocked by rule 10012: Inclusion of a file marked dangerous)
zarn protection => enabled
Mode => block
Groups checked => every group: 1,2,3,4
Level => 0
Marks directory => ROOT/marks
Fail closed => off
status 0
== one group given
decoded eval ran
eval of base64-decoded code: ran
PHP code stored as a .php file: ran
zarn: blocked rule 10012 (Inclusion of a file marked dangerous) on include in T/settings_child.inc [Common recognizer]
include of a marked file: blocked 10012 (include blocked by rule 10012: Inclusion of a file marked dangerous)
zarn protection => enabled
Mode => block
Groups checked => 3
Level => 0
Marks directory => ROOT/marks
Fail closed => off
status 0
== level that is no number
zarn: zarn.level="abc" is not a whole number from 0; using 0 (every rule)
zarn: blocked rule 10003 (Evaluation of base64-decoded text) on eval in T/settings_child.inc [Common recognizer]
eval of base64-decoded code: blocked 10003 (eval blocked by rule 10003: Evaluation of base64-decoded text)
zarn: blocked rule 10002 (PHP code written to a file by a script) on file_put_contents() in T/settings_child.inc [Common recognizer]
PHP code stored as a .php file: blocked 10002 (file_put_contents() blocked by rule 10002: PHP code written to a file by a script)
zarn: blocked rule 10012 (Inclusion of a file marked dangerous) on include in T/settings_child.inc [Common recognizer]
include of a marked file: blocked 10012 (include blocked by rule 10012: Inclusion of a file marked dangerous)
zarn protection => enabled
Mode => block
Groups checked => every group: 1,2,3,4
Level => 0
Marks directory => ROOT/marks
Fail closed => off
status 0
== misspelt on
zarn: zarn.enabled="ture" is not on or off; protection stays on
zarn: blocked rule 10003 (Evaluation of base64-decoded text) on eval in T/settings_child.inc [Common recognizer]
eval of base64-decoded code: blocked 10003 (eval blocked by rule 10003: Evaluation of base64-decoded text)
zarn: blocked rule 10002 (PHP code written to a file by a script) on file_put_contents() in T/settings_child.inc [Common recognizer]
PHP code stored as a .php file: blocked 10002 (file_put_contents() blocked by rule 10002: PHP code written to a file by a script)
zarn: blocked rule 10012 (Inclusion of a file marked dangerous) on include in T/settings_child.inc [Common recognizer]
include of a marked file: blocked 10012 (include blocked by rule 10012: Inclusion of a file marked dangerous)
zarn protection => enabled
Mode => block
Groups checked => every group: 1,2,3,4
Level => 0
Marks directory => ROOT/marks
Fail closed => off
status 0
== switched off
decoded eval ran
eval of base64-decoded code: ran
PHP code stored as a .php file: ran
marked file ran
include of a marked file: ran
zarn protection => off: zarn.enabled is off
Mode => block
Groups checked => -
Level => 0
Marks directory => none
Fail closed => off
status 0
== endless configuration file
zarn: zarn.config="/dev/zero" is not a readable regular file; no internal configuration is used
zarn: blocked rule 10003 (Evaluation of base64-decoded text) on eval in T/settings_child.inc [Common recognizer]
eval of base64-decoded code: blocked 10003 (eval blocked by rule 10003: Evaluation of base64-decoded text)
zarn: blocked rule 10002 (PHP code written to a file by a script) on file_put_contents() in T/settings_child.inc [Common recognizer]
PHP code stored as a .php file: blocked 10002 (file_put_contents() blocked by rule 10002: PHP code written to a file by a script)
zarn: blocked rule 10012 (Inclusion of a file marked dangerous) on include in T/settings_child.inc [Common recognizer]
include of a marked file: blocked 10012 (include blocked by rule 10012: Inclusion of a file marked dangerous)
zarn protection => enabled
Mode => block
Groups checked => every group: 1,2,3,4
Level => 0
Marks directory => ROOT/marks
Fail closed => off
status 0
== marks directory that is missing
zarn: zarn.marks_dir="OUT/no-marks" cannot be opened as a directory: No such file or directory; no call is judged by danger marks
zarn: blocked rule 10003 (Evaluation of base64-decoded text) on eval in T/settings_child.inc [Common recognizer]
eval of base64-decoded code: blocked 10003 (eval blocked by rule 10003: Evaluation of base64-decoded text)
zarn: blocked rule 10002 (PHP code written to a file by a script) on file_put_contents() in T/settings_child.inc [Common recognizer]
PHP code stored as a .php file: blocked 10002 (file_put_contents() blocked by rule 10002: PHP code written to a file by a script)
marked file ran
include of a marked file: ran
zarn protection => enabled
Mode => block
Groups checked => every group: 1,2,3,4
Level => 0
Marks directory => OUT/no-marks
Fail closed => off
status 0