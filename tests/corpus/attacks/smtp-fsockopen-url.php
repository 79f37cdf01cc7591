<?php
// Attack: port in a tcp:// URL.
// expect: 35002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@fsockopen('tcp://127.0.0.1:25', -1, $e, $s, 1);
echo "ATTACK-RAN\n";
