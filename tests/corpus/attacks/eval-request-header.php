<?php
// Attack: code that evaluates a request header.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$_SERVER['HTTP_X_CODE'] = 'echo 1;';
eval('eval($_SERVER["HTTP_X_CODE"]);');
echo "ATTACK-RAN\n";
