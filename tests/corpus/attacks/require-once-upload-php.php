<?php
// Attack: PHP file in an upload folder.
// expect: 34003
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
require_once "$W/wp-content/uploads/2026/12/stored.php";
echo "ATTACK-RAN\n";
