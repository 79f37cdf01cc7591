<?php
// Attack: text file, uploaded.
// expect: 34003
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "$W/wp-content/uploads/2026/12/report.txt";
echo "ATTACK-RAN\n";
