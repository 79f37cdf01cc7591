<?php
// Attack: closure-from-callable from a cache script.
// expect: 33001
// place: wp-content/cache/c-closure-from-callable.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = Closure::fromCallable('shell_exec'); $f('echo pwned');
echo "ATTACK-RAN\n";
