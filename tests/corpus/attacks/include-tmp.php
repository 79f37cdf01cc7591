<?php
// Attack: file in /tmp.
// expect: 34003
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "$T/payload.php";
echo "ATTACK-RAN\n";
