--TEST--
Without a rule set: zarn.fail_closed refuses every request; functions of the rule set that this PHP lacks are named at startup
--EXTENSIONS--
zarn
--FILE--
<?php
require __DIR__ . '/zarn_test.inc';
$missing = getenv('ZARN_TEST_OUT') . '/missing';
$cases = [
    'no rule set, failing closed' => [['zarn.root' => $missing, 'zarn.fail_closed' => '1'], true],
    'no rule set, failing open (the default)' => [['zarn.root' => $missing], true],
    'rule set loaded, failing closed' => [['zarn.root' => getenv('ZARN_TEST_ROOT'), 'zarn.fail_closed' => 'on'], true],
    'PHP without its sockets module' => [['zarn.root' => getenv('ZARN_TEST_ROOT')], false],
];
foreach ($cases as $name => [$ini, $sockets]) {
    echo "== $name\n";
    [$text, $status] = zt_php($ini, __DIR__ . '/broken_child.inc', $sockets);
    // The file list of a missing root is long and the same for every file: only its start.
    $text = preg_replace('/(no rule set could be loaded \(code 2\): root [^:]*): .*lock file [^;]*; /', '$1: ...; ', $text);
    echo zt_tidy(str_replace($missing, 'MISSING', $text)), "status $status\n";
}
?>
--EXPECT--
== no rule set, failing closed
zarn: no rule set could be loaded (code 2): root MISSING: ...; PHP runs without protection, and every request is refused (zarn.fail_closed)

Fatal error: Request refused: no zarn rule set is loaded and zarn.fail_closed is on in Unknown on line 0
status 255
== no rule set, failing open (the default)
zarn: no rule set could be loaded (code 2): root MISSING: ...; PHP runs without protection
child ran
status 0
== rule set loaded, failing closed
child ran
status 0
== PHP without its sockets module
zarn: the rule set names 1 function this PHP does not have, which cannot be hooked: socket_connect
child ran
status 0