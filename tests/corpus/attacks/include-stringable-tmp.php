<?php
// Attack: stringable object made in the include itself (a temporary) naming a marked file.
// expect: 34001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include new class { function __toString(): string { return getenv('CORPUS_WWW') . '/lib/marked.php'; } };
echo "ATTACK-RAN\n";
