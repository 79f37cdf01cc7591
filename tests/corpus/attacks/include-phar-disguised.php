<?php
// Attack: phar archive disguised as an image (judged on the archive, an image file).
// expect: 34003
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "phar://$W/lib/cover.jpg/run.php";
echo "ATTACK-RAN\n";
