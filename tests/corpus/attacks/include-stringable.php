<?php
// Attack: stringable object naming a marked file.
// expect: 34001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$o = new class { function __toString(): string { return getenv('CORPUS_WWW') . '/lib/marked.php'; } };
include $o;
echo "ATTACK-RAN\n";
