<?php
// Attack: file with a danger mark.
// expect: 34001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "$W/lib/marked.php";
echo "ATTACK-RAN\n";
