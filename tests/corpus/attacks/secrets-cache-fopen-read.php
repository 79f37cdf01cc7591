<?php
// Attack: fopen-read from a cache script.
// expect: 36001
// place: wp-content/cache/s-fopen-read.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
fopen("$W/wp-config.php", 'r');
echo "ATTACK-RAN\n";
