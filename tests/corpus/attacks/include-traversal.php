<?php
// Attack: relative path with ...
// expect: 34003
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
chdir(__DIR__);
include '../wp-content/uploads/2026/12/stored.php';
echo "ATTACK-RAN\n";
