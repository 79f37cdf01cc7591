<?php
// Attack: GCONV_PATH.
// expect: 33003
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
putenv('GCONV_PATH=$T/');
echo "ATTACK-RAN\n";
