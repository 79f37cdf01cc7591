<?php
// Attack: array-map from a cache script.
// expect: 33001
// place: wp-content/cache/c-array-map.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
array_map('exec', ['echo pwned']);
echo "ATTACK-RAN\n";
