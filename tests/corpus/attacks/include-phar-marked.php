<?php
// Attack: phar archive with a danger mark (named .phar, which phar applications use).
// expect: 34001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "phar://$W/lib/marked.phar/run.php";
echo "ATTACK-RAN\n";
