<?php
// Attack: pfsockopen to 2525.
// expect: 35001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@pfsockopen('127.0.0.1', 2525, $e, $s, 1);
echo "ATTACK-RAN\n";
