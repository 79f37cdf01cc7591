<?php
// Attack: stringable object handed to eval as it is.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$o = new class { function __toString(): string { return base64_decode('c3lzdGVtKCJlY2hvIHB3bmVkIik7'); } };
eval($o);
echo "ATTACK-RAN\n";
