<?php
// Attack: cache script opens a PHP file for appending with SplFileObject.
// expect: 32015
// place: wp-content/cache/spl-append.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = new SplFileObject("$O/spl-append.php", 'a+');
echo "ATTACK-RAN\n";
