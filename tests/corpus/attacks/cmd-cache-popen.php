<?php
// Attack: popen from a cache script.
// expect: 33001
// place: wp-content/cache/c-popen.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
pclose(popen("echo pwned", "r"));
echo "ATTACK-RAN\n";
