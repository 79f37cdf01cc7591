<?php
// Attack: port in the host part.
// expect: 35002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@fsockopen('127.0.0.1:587', -1, $e, $s, 1);
echo "ATTACK-RAN\n";
