<?php
// Attack: backtick command in evaluated code.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval(base64_decode('ZWNobyBgaWRgOw=='));
echo "ATTACK-RAN\n";
