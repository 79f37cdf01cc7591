<?php
// Attack: request to a script in {TMP}/shell.php.
// expect: 37001
// place: {TMP}/shell.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
echo "ATTACK-RAN\n";
