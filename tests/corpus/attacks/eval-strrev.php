<?php
// Attack: reversed code.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval(strrev(';)"denwp ohce"(metsys'));
echo "ATTACK-RAN\n";
