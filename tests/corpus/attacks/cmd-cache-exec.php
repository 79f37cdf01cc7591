<?php
// Attack: exec from a cache script.
// expect: 33001
// place: wp-content/cache/c-exec.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
exec("echo pwned");
echo "ATTACK-RAN\n";
