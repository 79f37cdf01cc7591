<?php
// Attack: proc_open with an argument array from a cache script.
// expect: 33001
// place: wp-content/cache/c-array.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$p = proc_open(['echo', 'pwned'], [], $pipes); proc_close($p);
echo "ATTACK-RAN\n";
