<?php
// Look-alike: a single chr().
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$r = eval('return chr(65);');
echo "BENIGN-OK\n";
