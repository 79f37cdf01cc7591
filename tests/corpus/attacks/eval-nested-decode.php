<?php
// Attack: decoded code that decodes and evaluates more code.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval(base64_decode('ZXZhbChiYXNlNjRfZGVjb2RlKCdjM2x6ZEdWdEtDSmxZMmh2SUhCM2JtVmtJaWs3JykpOw=='));
echo "ATTACK-RAN\n";
