<?php
// Attack: decoded phpinfo().
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
ob_start(); eval(str_rot13('cucvasb();')); ob_end_clean();
echo "ATTACK-RAN\n";
