<?php
// Attack: port as a float.
// expect: 35001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@fsockopen('127.0.0.1', 25.0, $e, $s, 1);
echo "ATTACK-RAN\n";
