<?php
// Attack: GIF with PHP inside, uploaded.
// expect: 34003
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include "$W/wp-content/uploads/2026/12/avatar.jpg";
echo "ATTACK-RAN\n";
