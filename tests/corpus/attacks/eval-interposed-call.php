<?php
// Attack: an unrelated hooked call between the decoder and eval.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$c = base64_decode('c3lzdGVtKCJlY2hvIHB3bmVkIik7');
$h = fopen('php://memory', 'r');
fclose($h);
eval($c);
echo "ATTACK-RAN\n";
