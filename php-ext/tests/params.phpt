--TEST--
Parameters reach the library as text: strings as they are, other values in their text forms
--EXTENSIONS--
zarn
--INI--
zarn.root=${ZARN_TEST_ROOT}
zarn.groups=3
zarn.debug_log=${ZARN_TEST_LOGS}/params
error_log=/dev/null
--FILE--
<?php
$a = [1];
$o = new ArrayObject([]);
$r = fopen('php://memory', 'r');
$n = null;
// Blocked before it runs, so none of the wrong types reaches fsockopen itself; only the
// first ten parameters are looked at.
$cases = [
    'strings and numbers' => fn() => fsockopen('127.0.0.1', '25'),
    'an integer port' => fn() => fsockopen('127.0.0.1', 25),
    'a float port' => fn() => fsockopen('127.0.0.1', 25.0),
    'every kind of value' => fn() => fsockopen('127.0.0.1', 25, $a, $o, 1.5, true, false, $n, $r, "tenth", "eleventh"),
    'a reference' => function () { $port = 587; $ref = &$port; return fsockopen('127.0.0.1', $ref); },
];
foreach ($cases as $label => $call) {
    try {
        $call();
        echo "$label: ran\n";
    } catch (ZarnBlockedError $e) {
        echo "$label: blocked ", $e->getCode(), "\n";
    }
}
// A port that is not a mail port runs (and fails to connect to nothing: port 0).
var_dump(@fsockopen('udp://127.0.0.1', 9) !== null);
$files = glob(getenv('ZARN_TEST_LOGS') . '/params.' . getmypid());
foreach (file($files[0], FILE_IGNORE_NEW_LINES) as $line)
    if (preg_match('/FUNC PARAMS (.*)$/', $line, $m))
        echo $m[1], "\n";
?>
--EXPECTF--
strings and numbers: blocked 10007
an integer port: blocked 10007
a float port: blocked 10007
every kind of value: blocked 10007
a reference: blocked 10007
bool(true)
fsockopen():127.0.0.1,25,
fsockopen():127.0.0.1,25,
fsockopen():127.0.0.1,25,
fsockopen():127.0.0.1,25,Array,ArrayObject,1.5,1,,,Resource id #%d,tenth,
fsockopen():127.0.0.1,587,
