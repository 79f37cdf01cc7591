<?php
// Attack: proc-open from a cache script.
// expect: 33001
// place: wp-content/cache/c-proc-open.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$p = proc_open("echo pwned", [], $pipes); proc_close($p);
echo "ATTACK-RAN\n";
