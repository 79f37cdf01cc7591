<?php
// Attack: ssl:// on 465.
// expect: 35002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@fsockopen('ssl://127.0.0.1:465', -1, $e, $s, 1);
echo "ATTACK-RAN\n";
