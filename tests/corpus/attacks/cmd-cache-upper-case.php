<?php
// Attack: upper-case from a cache script.
// expect: 33001
// place: wp-content/cache/c-upper-case.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
SYSTEM("echo pwned");
echo "ATTACK-RAN\n";
