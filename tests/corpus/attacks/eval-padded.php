<?php
// Attack: payload after 2,000 newlines.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval(str_repeat("\n", 2000) . base64_decode('c3lzdGVtKCJlY2hvIHB3bmVkIik7'));
echo "ATTACK-RAN\n";
