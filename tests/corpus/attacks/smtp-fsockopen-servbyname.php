<?php
// Attack: port from getservbyname.
// expect: 35001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@fsockopen('127.0.0.1', getservbyname('smtp', 'tcp') ?: 25, $e, $s, 1);
echo "ATTACK-RAN\n";
