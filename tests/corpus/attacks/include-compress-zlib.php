<?php
// Attack: compress.zlib://.
// expect: 34002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "compress.zlib://$W/lib/plain.php";
echo "ATTACK-RAN\n";
