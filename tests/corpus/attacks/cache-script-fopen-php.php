<?php
// Attack: cache script opens a PHP file for writing.
// expect: 32011
// place: wp-content/cache/gen2.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$h = fopen("$O/g.php", 'w');
echo "ATTACK-RAN\n";
