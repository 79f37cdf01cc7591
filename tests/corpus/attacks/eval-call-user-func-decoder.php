<?php
// Attack: decoder reached through call_user_func.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval(call_user_func('base64_decode', 'c3lzdGVtKCJlY2hvIHB3bmVkIik7'));
echo "ATTACK-RAN\n";
