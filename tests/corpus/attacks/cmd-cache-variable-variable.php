<?php
// Attack: variable-variable from a cache script.
// expect: 33001
// place: wp-content/cache/c-variable-variable.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$n = 'exec'; $$n = 'passthru'; $exec('echo pwned');
echo "ATTACK-RAN\n";
