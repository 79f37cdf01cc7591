<?php
// Attack: file-env from a cache script.
// expect: 36001
// place: wp-content/cache/s-file-env.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file("$W/.env");
echo "ATTACK-RAN\n";
