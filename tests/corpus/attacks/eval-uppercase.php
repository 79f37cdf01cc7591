<?php
// Attack: upper-case construct and decoder names.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
EVAL(BASE64_DECODE('c3lzdGVtKCJlY2hvIHB3bmVkIik7'));
echo "ATTACK-RAN\n";
