<?php
// Attack: commands from an image-named include.
// expect: 33001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "$W/pages/icon.jpg.php";
echo "ATTACK-RAN\n";
