<?php
// Attack: marked file through compress.zlib://.
// expect: 34001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "compress.zlib://$W/lib/marked.php";
echo "ATTACK-RAN\n";
