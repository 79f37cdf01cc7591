--TEST--
Code an include takes from the request is judged as the include's parameter when no rule set hooks eval
--EXTENSIONS--
zarn
--FILE--
<?php
require __DIR__ . '/zarn_test.inc';
$ini = ['zarn.root' => getenv('ZARN_TEST_NOEVAL'), 'allow_url_include' => '1', 'error_reporting' => E_ALL & ~E_DEPRECATED,
        'error_log' => '/dev/null'];
[$text, $status] = zt_php($ini, __DIR__ . '/include_code_child.inc');
echo zt_tidy($text);
?>
--EXPECT--
base64 data: code running a command: blocked 20001 (include blocked by rule 20001: Included code runs a command)
data: code that prints: prints
data: code that prints: ran
php://filter rot13 over data:: blocked 20001 (include blocked by rule 20001: Included code runs a command)
