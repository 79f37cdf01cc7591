<?php
// Attack: PHP file opened for appending in /tmp.
// expect: 32012
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$h = fopen("$T/n.php", 'a');
echo "ATTACK-RAN\n";
