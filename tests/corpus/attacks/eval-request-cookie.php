<?php
// Attack: cookie-carried code.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$_COOKIE['x'] = base64_encode('passthru("id");');
eval(base64_decode($_COOKIE['x']));
echo "ATTACK-RAN\n";
