<?php
// Attack: marked file through file://.
// expect: 34001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "file://$W/lib/marked.php";
echo "ATTACK-RAN\n";
