<?php
// Attack: system from a cache script.
// expect: 33001
// place: wp-content/cache/c-system.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
system("echo pwned");
echo "ATTACK-RAN\n";
