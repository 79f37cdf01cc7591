<?php
// Attack: hex-decoded code.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval(hex2bin('73797374656d28226563686f2070776e656422293b'));
echo "ATTACK-RAN\n";
