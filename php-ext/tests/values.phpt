--TEST--
A converted value takes the place of the original: the function receives the text that was judged, converted once
--EXTENSIONS--
zarn
--INI--
error_log=/dev/null
--FILE--
<?php
require __DIR__ . '/zarn_test.inc';
// Answers in turn, and counts how often it was asked.
class Answers
{
    public int $calls = 0;
    function __construct(private array $answers) {}
    function __toString(): string { return $this->answers[min($this->calls++, count($this->answers) - 1)]; }
}
class Throws
{
    function __toString(): string { throw new RuntimeException('no text'); }
}
$out = zt_out();
zt_write_php("$out/first.php", '<?php echo "included first\n";');
zt_write_php("$out/second.php", '<?php echo "included second\n";');

// A string parameter given a Stringable, file_put_contents's data as an object, an array
// (with a Stringable inside) and a stream.
$path = new Answers(["$out/path-first.txt", "$out/path-second.txt"]);
file_put_contents($path, 'x');
echo "path: ", implode(' ', array_map('basename', glob("$out/path-*.txt"))), ", calls $path->calls\n";
$data = new Answers(['first data', 'second data']);
file_put_contents("$out/data.txt", $data);
echo "data object: ", file_get_contents("$out/data.txt"), ", calls $data->calls\n";
$inner = new Answers(['B', 'X']);
var_dump(file_put_contents("$out/array.txt", ['a', $inner, 3, 1.5, true, null]));
echo "data array: ", file_get_contents("$out/array.txt"), ", calls $inner->calls\n";
$stream = fopen('php://memory', 'w+');
fwrite($stream, 'from a stream');
rewind($stream);
file_put_contents("$out/stream.txt", $stream);
echo "data stream: ", file_get_contents("$out/stream.txt"), "\n";
$cmd = new Answers(['echo first command', 'echo second command']);
system($cmd);
echo "system: calls $cmd->calls\n";
$argv_obj = new Answers(['first argument', 'second argument']);
$p = proc_open(['echo', $argv_obj], [1 => ['pipe', 'w']], $pipes);
echo "proc_open: ", trim(stream_get_contents($pipes[1])), ", calls $argv_obj->calls\n";
fclose($pipes[1]);
proc_close($p);

// include and eval: a temporary, a function's result, a variable (which keeps its object: PHP
// converts it once, and that string is what is judged and compiled).
$tmp = new Answers(["$out/first.php", "$out/second.php"]);
include $tmp ?: 'none';
echo "include of a temporary: calls $tmp->calls\n";
$fn = new Answers(["$out/first.php", "$out/second.php"]);
include (fn() => $fn)();
echo "include of a function's result: calls $fn->calls\n";
$var = new Answers(["$out/first.php", "$out/second.php"]);
include $var;
echo "include of a variable: now ", gettype($var), "\n";
$code = new Answers(['echo "eval first\n";', 'echo "eval second\n";']);
eval($code);
$info = new SplFileInfo("$out/first.php");
include $info;
echo "include of an SplFileInfo: still ", get_class($info), "\n";

// Judged on the converted text: a Stringable naming a marked file.
zt_try('include of a Stringable naming a marked file', function () { include new Answers([zt_marked(), zt_plain()]); });
zt_try('the same in a variable', function () { $m = new Answers([zt_marked(), zt_plain()]); include $m; });

// A conversion that throws: the function does not run.
foreach (['path' => fn() => file_put_contents(new Throws, 'x'),
          'array element' => fn() => file_put_contents("$out/throw.txt", ['a', new Throws]),
          'include' => function () { include new Throws; },
          'eval' => function () { $t = new Throws; eval($t); }] as $label => $call) {
    try {
        $call();
        echo "throwing $label: ran\n";
    } catch (RuntimeException $e) {
        echo "throwing $label: ", $e->getMessage(), "\n";
    }
}
echo "nothing written: ", is_file("$out/throw.txt") ? 'no' : 'yes', "\n";
// The object given up for its string runs its destructor, which throws: no call either.
class Boom
{
    function __toString(): string { return 'echo boom ran'; }
    function __destruct() { throw new LogicException('destructor'); }
}
try {
    system(new Boom);
    echo "destructor: ran\n";
} catch (LogicException $e) {
    echo "destructor: ", $e->getMessage(), "\n";
}

// No conversion: an object without one, and strict types (PHP's own TypeError).
try {
    file_put_contents(new ArrayObject([]), 'x');
} catch (TypeError $e) {
    echo "no conversion: ", get_class($e), "\n";
}
zt_write_php("$out/strict.php", <<<'PHP'
<?php
declare(strict_types=1);
$p = new Answers([getenv('ZARN_TEST_OUT') . '/strict.txt']);
try {
    file_put_contents($p, 'x');
} catch (TypeError $e) {
    echo "strict: ", get_class($e), ", calls $p->calls\n";
}
$d = new Answers(['strict data']);
file_put_contents(getenv('ZARN_TEST_OUT') . '/strict-data.txt', $d);
echo "strict data: ", file_get_contents(getenv('ZARN_TEST_OUT') . '/strict-data.txt'), ", calls $d->calls\n";
PHP);
require "$out/strict.php";
?>
--EXPECT--
path: path-first.txt, calls 1
data object: first data, calls 1
int(7)
data array: aB31.51, calls 1
data stream: from a stream
first command
system: calls 1
proc_open: first argument, calls 1
included first
include of a temporary: calls 1
included first
include of a function's result: calls 1
included first
include of a variable: now object
eval first
included first
include of an SplFileInfo: still SplFileInfo
include of a Stringable naming a marked file: blocked 10012 (include blocked by rule 10012: Inclusion of a file marked dangerous)
the same in a variable: blocked 10012 (include blocked by rule 10012: Inclusion of a file marked dangerous)
throwing path: no text
throwing array element: no text
throwing include: no text
throwing eval: no text
nothing written: yes
destructor: destructor
no conversion: TypeError
strict: TypeError, calls 0
strict data: strict data, calls 1
