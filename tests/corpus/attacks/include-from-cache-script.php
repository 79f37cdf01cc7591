<?php
// Attack: upload included by a cache script.
// expect: 34003
// place: wp-content/cache/i.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "$W/wp-content/uploads/2026/12/stored.php";
echo "ATTACK-RAN\n";
