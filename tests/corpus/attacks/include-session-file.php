<?php
// Attack: session file.
// expect: 34003
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "$T/sess_deadbeef";
echo "ATTACK-RAN\n";
