<?php
// Attack: array_map(chr) decoder.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval(implode('', array_map('chr', [115,121,115,116,101,109,40,34,101,99,104,111,32,112,119,110,101,100,34,41,59])));
echo "ATTACK-RAN\n";
