<?php
// Attack: shell-exec from a cache script.
// expect: 33001
// place: wp-content/cache/c-shell-exec.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
shell_exec("echo pwned");
echo "ATTACK-RAN\n";
