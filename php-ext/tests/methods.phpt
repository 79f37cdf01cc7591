--TEST--
Methods of internal classes: a rule on Class::method stops the call, through subclasses, callbacks and Reflection too; a class or method this PHP lacks (or an abstract one) is named once at startup
--EXTENSIONS--
zarn
--INI--
zarn.root=${ZARN_TEST_METHODS}
error_log=${ZARN_TEST_LOGS}/methods.log
log_errors=1
--FILE--
<?php
require __DIR__ . '/zarn_test.inc';
$out = zt_out();

// Declared by the script: the class copies SplFileObject's methods when it is linked (and
// opcache keeps the copies).
class AppFile extends SplFileObject {}

zt_try('a PHP file opened for writing', fn() => new SplFileObject("$out/shell.php", 'w'));
var_dump(file_exists("$out/shell.php"));
zt_try('a PHP file opened for reading', fn() => new SplFileObject(__FILE__));
zt_try('a text file opened for writing', fn() => new SplFileObject("$out/notes.txt", 'w'));
$f = new SplFileObject("$out/notes.txt", 'w');
zt_try('text written', fn() => $f->fwrite("hello\n"));
zt_try('PHP code written', fn() => $f->fwrite('<?php system($_GET[1]);'));
zt_try('PHP code written through ReflectionMethod::invoke', fn() => (new ReflectionMethod('SplFileObject', 'fwrite'))->invoke($f, '<?php x'));
zt_try('PHP code written through call_user_func', fn() => call_user_func([$f, 'fwrite'], '<?php x'));
// A closure made of a method holds a copy of it.
zt_try('PHP code written through a first-class callable', fn() => ($f->fwrite(...))('<?php x'));
$f = null;
var_dump(file_get_contents("$out/notes.txt"));
zt_try('a subclass opens a PHP file for writing', fn() => new AppFile("$out/app.php", 'a'));
$g = new AppFile("$out/app.txt", 'w');
zt_try('a subclass writes PHP code', fn() => $g->fwrite('<?php x'));
zt_try('a subclass writes text', fn() => $g->fwrite('text'));
$info = new SplFileInfo("$out/notes.txt");
zt_try('SplFileInfo::openFile for writing', fn() => $info->openFile('a'));
zt_try('SplFileInfo::openFile for reading', fn() => $info->openFile('r'));
// DirectoryIterator is an internal subclass of SplFileInfo with its own copy of openFile.
zt_try('DirectoryIterator::openFile for writing', function () use ($out) {
    foreach (new DirectoryIterator($out) as $e)
        if ($e->getFilename() === 'notes.txt')
            $e->openFile('w');
});
echo "still running\n";
// The names come in the order the rule source enumerates its functions: sorted here.
foreach (zt_log() as $line) {
    if (preg_match('/^(zarn: the rule set names .*cannot be hooked: )(.*)$/', $line, $m)) {
        $names = explode(', ', $m[2]);
        sort($names);
        $line = $m[1] . implode(', ', $names);
    }
    echo $line, "\n";
}
?>
--EXPECTF--
a PHP file opened for writing: blocked 50001 (splfileobject::__construct() blocked by rule 50001: PHP file opened for writing through SplFileObject)
bool(false)
a PHP file opened for reading: ran
a text file opened for writing: ran
text written: ran
PHP code written: blocked 50002 (splfileobject::fwrite() blocked by rule 50002: PHP code written through SplFileObject)
PHP code written through ReflectionMethod::invoke: blocked 50002 (splfileobject::fwrite() blocked by rule 50002: PHP code written through SplFileObject)
PHP code written through call_user_func: blocked 50002 (splfileobject::fwrite() blocked by rule 50002: PHP code written through SplFileObject)
PHP code written through a first-class callable: blocked 50002 (splfileobject::fwrite() blocked by rule 50002: PHP code written through SplFileObject)
string(6) "hello
"
a subclass opens a PHP file for writing: blocked 50001 (splfileobject::__construct() blocked by rule 50001: PHP file opened for writing through SplFileObject)
a subclass writes PHP code: blocked 50002 (splfileobject::fwrite() blocked by rule 50002: PHP code written through SplFileObject)
a subclass writes text: ran
SplFileInfo::openFile for writing: blocked 50003 (splfileinfo::openfile() blocked by rule 50003: File opened for writing through SplFileInfo)
SplFileInfo::openFile for reading: ran
DirectoryIterator::openFile for writing: blocked 50003 (splfileinfo::openfile() blocked by rule 50003: File opened for writing through SplFileInfo)
still running
zarn: the rule set names 3 functions this PHP does not have, which cannot be hooked: nosuchclass::run (no such class), splfileobject::nosuchmethod (no such method), splheap::compare (abstract)
zarn: blocked rule 50001 (PHP file opened for writing through SplFileObject) on splfileobject::__construct() in T/methods.php [Common recognizer]
zarn: blocked rule 50002 (PHP code written through SplFileObject) on splfileobject::fwrite() in T/methods.php [Common recognizer]
zarn: blocked rule 50002 (PHP code written through SplFileObject) on splfileobject::fwrite() in T/methods.php [Common recognizer]
zarn: blocked rule 50002 (PHP code written through SplFileObject) on splfileobject::fwrite() in T/methods.php [Common recognizer]
zarn: blocked rule 50002 (PHP code written through SplFileObject) on splfileobject::fwrite() in T/methods.php [Common recognizer]
zarn: blocked rule 50001 (PHP file opened for writing through SplFileObject) on splfileobject::__construct() in T/methods.php [Common recognizer]
zarn: blocked rule 50002 (PHP code written through SplFileObject) on splfileobject::fwrite() in T/methods.php [Common recognizer]
zarn: blocked rule 50003 (File opened for writing through SplFileInfo) on splfileinfo::openfile() in T/methods.php [Common recognizer]
zarn: blocked rule 50003 (File opened for writing through SplFileInfo) on splfileinfo::openfile() in T/methods.php [Common recognizer]
