<?php
// Attack: command function named as a callback.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval(base64_decode('YXJyYXlfbWFwKCJzeXN0ZW0iLCBbImVjaG8gcHduZWQiXSk7'));
echo "ATTACK-RAN\n";
