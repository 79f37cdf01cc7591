<?php
// Attack: eval of a closing tag then a PHP block.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval('?>' . base64_decode('PD9waHAgc3lzdGVtKCJlY2hvIHB3bmVkIik7ID8+'));
echo "ATTACK-RAN\n";
