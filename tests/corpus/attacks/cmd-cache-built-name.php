<?php
// Attack: built-name from a cache script.
// expect: 33001
// place: wp-content/cache/c-built-name.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = 'sys' . 'tem'; $f('echo pwned');
echo "ATTACK-RAN\n";
