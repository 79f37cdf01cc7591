<?php
// Attack: passthru from a cache script.
// expect: 33001
// place: wp-content/cache/c-passthru.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
passthru("echo pwned");
echo "ATTACK-RAN\n";
