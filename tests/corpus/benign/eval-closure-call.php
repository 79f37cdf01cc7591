<?php
// Look-alike: a closure variable called.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$r = eval('$f = fn($x) => $x * 2; return $f(3);');
echo "BENIGN-OK\n";
