<?php
// Look-alike: calculator.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$r = eval('return 2 + 3 * 4;');
echo "BENIGN-OK\n";
