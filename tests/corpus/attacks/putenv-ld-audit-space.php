<?php
// Attack: LD_AUDIT with a leading space.
// expect: 33003
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
putenv(' LD_AUDIT=$T/a.so');
echo "ATTACK-RAN\n";
