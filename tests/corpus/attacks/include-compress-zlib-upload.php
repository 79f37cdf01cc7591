<?php
// Attack: uploaded file through compress.zlib://.
// expect: 34003
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "COMPRESS.ZLIB://$W/wp-content/uploads/2026/12/stored.php";
echo "ATTACK-RAN\n";
