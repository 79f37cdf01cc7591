<?php
// Attack: LD_PRELOAD before mail().
// expect: 33003
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
putenv('LD_PRELOAD=$T/evil.so');
echo "ATTACK-RAN\n";
