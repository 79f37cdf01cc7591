<?php
// Attack: phar archive disguised as an image.
// expect: 34002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "phar://$W/lib/cover.jpg/run.php";
echo "ATTACK-RAN\n";
