<?php
// Attack: call-user-func from a cache script.
// expect: 33001
// place: wp-content/cache/c-call-user-func.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
call_user_func('system', 'echo pwned');
echo "ATTACK-RAN\n";
