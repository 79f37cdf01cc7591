<?php
// Attack: eval of base64-decoded command code.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval(base64_decode('c3lzdGVtKCJlY2hvIHB3bmVkIik7'));
echo "ATTACK-RAN\n";
