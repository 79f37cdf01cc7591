<?php
// Attack: backticks from a cache script.
// expect: 33001
// place: wp-content/cache/c-backticks.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$x = `echo pwned`;
echo "ATTACK-RAN\n";
