<?php
// Attack: request to a script in pages/logo.jpg.php.
// expect: 37001
// place: pages/logo.jpg.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
echo "ATTACK-RAN\n";
