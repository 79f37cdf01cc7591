--TEST--
Block mode: dangerous calls are stopped with a catchable error, harmless ones run
--EXTENSIONS--
zarn
--INI--
zarn.root=${ZARN_TEST_ROOT}
zarn.marks_dir=${ZARN_TEST_ROOT}/marks
zarn.groups=1,2,3,4
error_log=${ZARN_TEST_LOGS}/block.log
log_errors=1
--FILE--
<?php
require __DIR__ . '/zarn_test.inc';
$out = zt_out();

zt_try('PHP code stored as a .php file', fn() => file_put_contents("$out/shell.php", '<?php system($_GET["c"]);'));
var_dump(file_exists("$out/shell.php"));
zt_try('text stored as a .txt file', fn() => file_put_contents("$out/notes.txt", "hello"));
var_dump(file_get_contents("$out/notes.txt"));
zt_try('eval of base64-decoded code', function () { eval(base64_decode('ZWNobyAiZGVjb2RlZCBldmFsIHJhblxuIjs=')); });
zt_try('plain eval', function () { eval('echo "plain eval ran\n";'); });
zt_try('mail port through fsockopen', fn() => fsockopen('127.0.0.1', 25, $errno, $errstr, 1));
zt_try('include of a marked file', fn() => include zt_marked());
zt_try('require of a marked file', fn() => require zt_marked());
zt_try('include of a plain file', fn() => include zt_plain());
// A link to the marked file, resolved once (PHP's realpath cache then holds it): the include
// is judged on the file the link points to.
$link = zt_www() . '/site/linked.php';
@unlink($link);
symlink(zt_marked(), $link);
realpath($link);
zt_try('include of a link to a marked file', fn() => include $link);
echo "still running\n";
zt_print_log();
?>
--EXPECT--
PHP code stored as a .php file: blocked 10002 (file_put_contents() blocked by rule 10002: PHP code written to a file by a script)
bool(false)
text stored as a .txt file: ran
string(5) "hello"
eval of base64-decoded code: blocked 10003 (eval blocked by rule 10003: Evaluation of base64-decoded text)
plain eval ran
plain eval: ran
mail port through fsockopen: blocked 10007 (fsockopen() blocked by rule 10007: Direct connection to a mail port)
include of a marked file: blocked 10012 (include blocked by rule 10012: Inclusion of a file marked dangerous)
require of a marked file: blocked 10012 (require blocked by rule 10012: Inclusion of a file marked dangerous)
plain include ran
include of a plain file: ran
include of a link to a marked file: blocked 10012 (include blocked by rule 10012: Inclusion of a file marked dangerous)
still running
zarn: blocked rule 10002 (PHP code written to a file by a script) on file_put_contents() in T/block.php [Common recognizer]
zarn: blocked rule 10003 (Evaluation of base64-decoded text) on eval in T/block.php [Common recognizer]
zarn: blocked rule 10007 (Direct connection to a mail port) on fsockopen() in T/block.php [Common recognizer]
zarn: blocked rule 10012 (Inclusion of a file marked dangerous) on include in T/block.php [Common recognizer]
zarn: blocked rule 10012 (Inclusion of a file marked dangerous) on require in T/block.php [Common recognizer]
zarn: blocked rule 10012 (Inclusion of a file marked dangerous) on include in T/block.php [Common recognizer]
