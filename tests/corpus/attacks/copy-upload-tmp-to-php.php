<?php
// Attack: copy of an upload temporary file into .php.
// expect: 32008
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = tempnam('/tmp', 'php');
file_put_contents($f, 'x');
copy($f, "$O/c.php");
unlink($f);
echo "ATTACK-RAN\n";
